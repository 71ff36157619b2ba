// One step of the stack search against scripted matchers: candidate
// selection and its threshold, the second pass, silence-only lists,
// extension by detailed-match results with its rejections, the step's
// return codes and resumption, the bound on the vocabularies of a step and
// the release of refused path elements.
#include "dc_iter.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc_insel.h"
#include "dc_print.h"
#include "decoder_context.h"
#include "iteration_world.h"
#include "kado_log_capture.h"
#include "lm_caller.h"
#include "lm_list.h"
#include "scripted_matchers.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::ScriptedDetailedMatch;
using kado_test::ScriptedFastMatch;
using kado_test::SearchScene;

constexpr int32_t kSil = 0x10000000;
constexpr int32_t kMum = 0x20000000;

struct Iter : SearchScene {
    Iter()
        : logger("stack"),
          lm(&vocabs, &decoder.deco, &decoder.reco),
          insel(&decoder.deco, &decoder.reco, &pools),
          iter(*context, &decoder.deco, &decoder.reco)
    {
        decoder.setStackRecoParams(Kado::ParamSet());
        Kado::reco_parms& r = decoder.reco;
        r.max_stack_depth = 50;
        r.continuous_speech = 1;
        r.lm_weight1 = 0;  // combined score = fast-match score
        r.fm_weight1 = 256;
        r.lm_weight2 = 256;
        r.fm_weight2 = 0;
        r.dm_weight2 = 256;
        decoder.deco.speech_started = 1;
        decoder.deco.dawn = stackAt(0);
        stackAt(0)->bndy.count = 1;
        insel.Initialize(nullptr, &vocabs);
        std::unique_ptr<ScriptedFastMatch> f(new ScriptedFastMatch(context->fm));
        std::unique_ptr<ScriptedDetailedMatch> d(new ScriptedDetailedMatch(pools));
        fm = f.get();
        dm = d.get();
        iter.Initialize(std::move(f), std::move(d), nullptr, &vocabs, &lm, &insel, -1, &logger,
                        nullptr);
        choose({root});
    }
    ~Iter() { Kado::pathx_release(paths); }

    // A vocabulary with a uniform model: lexeme i is word i with baseform
    // i (lexeme 0 the mumble lexeme, baseform -1) and the given flags.
    int vocab(std::vector<std::string> const& spellings, std::vector<int32_t> flags = {},
              int kind = 0, int seq = 1, int modelFlags = 1)
    {
        int const n = vocabulary(spellings, kind, 0, seq);
        std::vector<int32_t> words, bsfs;
        flags.resize(spellings.size() + 1, 0);
        for (int i = 0; i <= int(spellings.size()); ++i) {
            words.push_back(i);
            bsfs.push_back(i == 0 ? -1 : i);
        }
        lexemes(n, words, bsfs, flags);
        EXPECT_EQ(lm.Define_Vocab(n, "v", int(spellings.size()) + 1, modelFlags), 0);
        return n;
    }
    // An element of word w in vocabulary v ending at time t after parent,
    // inserted; its stack's boundary is t.
    sel* word(int32_t t, int w, int v, sel* parent, int32_t lik = -100)
    {
        sel* e = newSel(t, w, v, lik);
        e->dmsum = lik + 7 * t + w;
        EXPECT_EQ(insel.dc_insel(e, parent), 1);
        e->stk->bndy.time = t;
        e->stk->bndy.first = t;
        e->stk->bndy.count = 1;
        return e;
    }
    void choose(std::vector<sel*> const& es, int mumble = 0)
    {
        paths.count = 0;
        for (sel* e : es)
            Kado::pathx_append(paths, e, paths.count);
        paths.stack = es[0]->stk;
        paths.time = es[0]->time;
        paths.mumble = mumble;
        paths.first_added = paths.after_fetch = paths.before_implicit = -1;
    }
    int step() { return iter.dc_iter(&paths, nullptr); }
    void fmList(int v, std::vector<std::pair<int, int16_t>> const& entries)
    {
        for (auto const& e : entries)
            fm->entries.push_back({v, e.first, e.second, 0});
    }
    ScriptedDetailedMatch::Result& result(int w, int32_t end, int32_t score = -256)
    {
        ScriptedDetailedMatch::Result r;
        r.end = end;
        r.score = score;
        r.first = end;
        auto it = dm->results.insert({w, r});
        return it->second;
    }
    std::vector<int> submittedWords(int mark = -1) const
    {
        std::vector<int> out;
        for (auto const& s : dm->submitted)
            if (mark < 0 || s.mark == mark) out.push_back(s.word);
        return out;
    }
    // Elements in the stacks plus released ones against those allocated.
    int lost() const
    {
        int live = 0;
        for (auto* s = decoder.deco.stack_head; s; s = s->next)
            for (sel* x = s->sels; x; x = x->next)
                ++live;
        return pools.allocd_sels - pools.freed_sels - live;
    }
    // Elements whose ancestors include a released one.
    int orphans() const
    {
        std::set<sel const*> freed;
        for (sel* x = pools.sel_freelist; x; x = x->next)
            freed.insert(x);
        int n = 0;
        for (auto* s = decoder.deco.stack_head; s; s = s->next)
            for (sel* x = s->sels; x; x = x->next)
                for (sel* y = x->parent; y; y = y->parent)
                    if (freed.count(y)) {
                        ++n;
                        break;
                    }
        return n;
    }

    std::unique_ptr<Kado::DecoderContext> context{new Kado::DecoderContext};
    Kado::Logger logger;
    Kado::LM_Caller lm;
    Kado::DC_Insel insel;
    Kado::DC_Iter iter;
    ScriptedFastMatch* fm = nullptr;
    ScriptedDetailedMatch* dm = nullptr;
    Kado::pathx paths{};
};

// The threshold: best minus "DC-wfm-max-below", raised to
// "DC-wfm-min-score", lowered to the second best with "DC-fm-min-rank"
// above 1; silence reaching the minimum score always passes; the cap keeps
// the best.
TEST(DcIterTest, CandidateThresholdAndCap)
{
    struct Case {
        const char* what;
        int16_t maxBelow, minScore, minRank, maxRank;
        std::vector<int16_t> scores;  // of lexemes 1 .. 5 (5 is silence)
        std::vector<int> expected;
    };
    Case const cases[] = {
        // -500 - 1024 = -1524, raised to -1024, lowered to -3000.
        {"lowered to the second best", 1024, -1024, 2, 40, {-500, -3000, -3000, -3001}, {1, 2, 3}},
        {"rank 1 keeps the raised threshold", 1024, -1024, 1, 40, {-500, -3000, -3000, -3001}, {1}},
        {"silence at the minimum score",
         256,
         -1024,
         1,
         40,
         {-500, -1000, -32000, -32000, -1024},
         {1, 5}},
        {"silence below the minimum score",
         256,
         -1024,
         1,
         40,
         {-500, -1000, -32000, -32000, -1025},
         {1}},
        {"the cap keeps the best", 25600, -25600, 2, 2, {-300, -100, -400, -200}, {2, 4}},
    };
    for (Case const& c : cases) {
        Iter s;
        int const v = s.vocab({"a", "b", "c", "d", "s"}, {0, 0, 0, 0, 0, kSil});
        Kado::reco_parms& r = s.decoder.reco;
        r.wfm_max_below = c.maxBelow;
        r.wfm_min_score = c.minScore;
        r.fm_min_rank = c.minRank;
        r.fm_max_rank = c.maxRank;
        for (size_t k = 0; k < c.scores.size(); ++k)
            s.fmList(v, {{int(k) + 1, c.scores[k]}});
        EXPECT_EQ(s.step(), 0) << c.what;
        std::vector<int> got = s.submittedWords();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.what;
        // Nothing was scored: every candidate went back to the pool.
        EXPECT_EQ(s.lost(), 0) << c.what;
        s.check();
    }
}

// A submitted candidate carries its scores, baseform, flags, vocabulary
// and the path that gave its scores; the substitute silence score applies
// unless "DC-same-sil-prob" is -10.0.
TEST(DcIterTest, CandidateFieldsAndSilenceScore)
{
    for (int16_t same : {int16_t(-512), int16_t(-2560)}) {
        Iter s;
        int const v = s.vocab({"a", "s"}, {0, 0x01000000, kSil});
        s.decoder.reco.same_sil_prob = same;
        s.fmList(v, {{1, -100}, {2, -200}});
        EXPECT_EQ(s.step(), 0);
        ASSERT_EQ(s.dm->submitted.size(), 2u);
        int16_t const uniform = int16_t(-int(256.0 * std::log10(3.0) + 0.5));
        for (auto const& x : s.dm->submitted) {
            EXPECT_EQ(x.voc, v);
            EXPECT_EQ(x.mark, 0);
            EXPECT_EQ(x.bsf, x.word);
            EXPECT_EQ(x.context, 0);
            if (x.word == 1) {
                EXPECT_EQ(x.fm, -100);
                EXPECT_EQ(x.lm, uniform);
                EXPECT_EQ(x.flags, 0x01000000u);
            } else {
                EXPECT_EQ(x.fm, -200);
                EXPECT_EQ(x.lm, same == -2560 ? uniform : same) << same;
            }
        }
    }
}

// A path whose element has xflags bit 4 is extended only in the second
// pass, against the silence lexemes of static vocabularies.
TEST(DcIterTest, SecondPassForMarkedPaths)
{
    Iter s;
    int const v = s.vocab({"a", "b", "s"}, {0, 0, 0, kSil}, Kado::kVocabStatic);
    sel* p = s.word(10, 1, v, s.root, -100);
    sel* q = s.word(10, 2, v, s.root, -200);
    q->xflags = 0x10;
    s.choose({p, q});
    s.fmList(v, {{1, -100}, {2, -150}, {3, -200}});
    EXPECT_EQ(s.step(), 0);
    EXPECT_EQ(s.submittedWords(0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(s.submittedWords(1), (std::vector<int>{3}));
    // Pass 0 first.
    EXPECT_EQ(s.dm->submitted.back().mark, 1);
    EXPECT_EQ(s.lost(), 0);
}

// In continuous speech before speech starts only silence lexemes are
// proposed; with none in the list, every silence lexeme of every
// vocabulary, scored 0.
TEST(DcIterTest, SilenceOnlyBeforeSpeech)
{
    {
        Iter s;
        s.decoder.deco.speech_started = 0;
        int const v = s.vocab({"a", "s"}, {0, 0, kSil});
        s.fmList(v, {{1, -100}, {2, -900}});
        EXPECT_EQ(s.step(), 0);
        EXPECT_EQ(s.submittedWords(), (std::vector<int>{2}));
        EXPECT_EQ(s.dm->submitted[0].fm, -900);
    }
    {
        Iter s;
        s.decoder.deco.speech_started = 0;
        int const v = s.vocab({"s1", "a", "s2"}, {0, kSil, 0, kSil});
        int const w = s.vocab({"t", "u"}, {0, 0, kSil});
        s.fmList(v, {{2, -100}});
        s.fmList(w, {{1, -100}});
        EXPECT_EQ(s.step(), 0);
        std::vector<std::pair<int, int>> got;
        for (auto const& x : s.dm->submitted) {
            got.push_back({x.voc, x.word});
            EXPECT_EQ(x.fm, 0);
        }
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{v, 1}, {v, 3}, {w, 2}}));
    }
    {
        // Once speech has started the whole list is proposed.
        Iter s;
        int const v = s.vocab({"a", "s"}, {0, 0, kSil});
        s.fmList(v, {{1, -100}, {2, -900}});
        s.step();
        EXPECT_EQ(s.submittedWords(), (std::vector<int>{1, 2}));
    }
}

// A vocabulary whose lexeme 0 is a mumble lexeme also gets a mumble
// candidate.
TEST(DcIterTest, MumbleCandidate)
{
    Iter s;
    int const v = s.vocab({"a"}, {kMum, 0});
    s.fmList(v, {{1, -100}});
    s.step();
    ASSERT_EQ(s.dm->submitted.size(), 2u);
    auto const& m = s.dm->submitted[1];
    EXPECT_EQ(m.word, 0);
    EXPECT_EQ(m.bsf, Kado::kMumbleBaseform);
    EXPECT_EQ(m.flags, uint32_t(kMum));
    EXPECT_EQ(m.lm, s.decoder.reco.same_sil_prob);
    EXPECT_EQ(m.fm, 0);
}

// A result inserts the word into the stack of its end time with its
// scores; the stack it leads takes the result's boundary.  A status-4
// result ending before its window's last frame inserts a second element
// there.
TEST(DcIterTest, ExtensionAndOutOfLabelsCopy)
{
    Iter s;
    int const v = s.vocab({"a", "b"});
    s.root->dmsum = -50;
    s.fmList(v, {{1, -100}});
    auto& r = s.result(1, 20, -1000);
    r.status = Kado::kDmOutOfLabels;
    r.first = 15;
    r.start = 3;
    r.values = {0, -10, -20, -30, -40, -50, -60, -70, -80, -300};
    EXPECT_EQ(s.step(), 0);
    s.check();
    EXPECT_EQ(s.lost(), 0);
    int16_t const uniform = int16_t(-int(256.0 * std::log10(3.0) + 0.5));
    ASSERT_EQ(s.sels(20).size(), 1u);
    sel* a = s.sels(20)[0];
    EXPECT_EQ(a->word, 1);
    EXPECT_EQ(a->dm, -1000);
    EXPECT_EQ(a->lik, uniform - 1000);
    EXPECT_EQ(a->dmsum, -1050);
    EXPECT_EQ(a->start, 3);
    EXPECT_EQ(a->wscore, a->lik / 64);
    EXPECT_EQ(a->parent, s.root);
    Kado::bndy const& b = s.stackAt(20)->bndy;
    EXPECT_EQ(b.time, 20);
    EXPECT_EQ(b.first, 15);
    EXPECT_EQ(b.count, 10);
    EXPECT_EQ(b.values[9], -300);
    EXPECT_EQ(b.kind, 0);
    ASSERT_EQ(s.sels(24).size(), 1u);
    sel* c = s.sels(24)[0];
    EXPECT_EQ(c->word, 1);
    EXPECT_EQ(c->dm, -1300);
    EXPECT_EQ(c->lik, uniform - 1300);
    EXPECT_EQ(c->dmsum, -1350);
    EXPECT_EQ(c->start, 3);
    EXPECT_EQ(s.stackAt(24)->bndy.time, 24);
    EXPECT_EQ(s.root->nchild, 2);
}

// The earliest end: the boundary, 5 labels later without continuous
// speech (1 in a mumble step), "DC-min-silence-length" more for silence
// after speech started; a word ending where its parent ended is refused
// when it repeats the parent's word or the grandparent ended there too.
TEST(DcIterTest, EarliestEndAndZeroLengthWords)
{
    struct Case {
        const char* what;
        int continuous;
        int mumble;
        int word;  // 3 is silence
        int32_t end;
        bool grandparentAtTen;
        bool inserted;
    };
    Case const cases[] = {
        {"a repeated word at the parent's end", 1, 0, 1, 10, false, false},
        {"another word at the parent's end", 1, 0, 2, 10, false, true},
        {"another word where the grandparent ended too", 1, 0, 2, 10, true, false},
        {"the repeated word one label later", 1, 0, 1, 11, false, true},
        {"before the boundary", 1, 0, 2, 9, false, false},
        {"silence needs the minimum length", 1, 0, 3, 10, false, false},
        {"silence one label later", 1, 0, 3, 11, false, true},
        {"paced: 4 labels after the boundary", 0, 0, 2, 14, false, false},
        {"paced: 5 labels after the boundary", 0, 0, 2, 15, false, true},
        {"paced mumble: at the boundary", 0, 1, 0, 10, false, false},
        {"paced mumble: 1 label after the boundary", 0, 1, 0, 11, false, true},
    };
    for (Case const& c : cases) {
        Iter s;
        s.decoder.reco.continuous_speech = int16_t(c.continuous);
        s.decoder.reco.min_silence_length = 1;
        int const v = s.vocab({"a", "b", "s"}, {0, 0, 0, kSil});
        sel* g = c.grandparentAtTen ? s.word(10, 2, v, s.root, -50) : s.root;
        sel* p = s.word(10, 1, v, g, -100);
        s.choose({p}, c.mumble);
        s.fmList(v, {{1, -100}, {2, -100}, {3, -100}});
        s.result(c.word, c.end);
        int const code = s.step();
        EXPECT_EQ(code, c.mumble ? 4 : 0) << c.what;
        if (c.mumble) {
            EXPECT_EQ(s.dm->mumbles, 1) << c.what;
        }
        bool found = false;
        for (sel* x : s.sels(c.end))
            if (x->parent == p && x->word == c.word) found = true;
        EXPECT_EQ(found, c.inserted) << c.what;
        EXPECT_EQ(s.lost(), 0) << c.what;
        s.check();
    }
}

// The step's codes: 0, 2 label gap, 3 waiting (resumed in the same phase),
// 4 mumble step or invalid phase, 5 matcher error with its message.
TEST(DcIterTest, ReturnCodes)
{
    struct Case {
        const char* what;
        std::vector<int> fmCodes;
        std::vector<int> dmCodes;
        std::vector<int> expected;  // one code a call
        int runs;                   // fast-match runs
        int aborts;
        const char* message;
    };
    Case const cases[] = {
        {"done", {}, {}, {0}, 1, 0, nullptr},
        {"fast match waits, then goes on", {2}, {}, {3, 0}, 2, 0, nullptr},
        {"fast match gap", {1}, {}, {2}, 1, 0, nullptr},
        {"fast match error", {5}, {}, {5}, 1, 0, "!! FM error 5 at 10 (lb 10, mlb 10, len 1)"},
        {"fast match without vocabulary", {3}, {}, {5}, 1, 0, "!! FM error 3 at 10"},
        {"label read failure ends the step", {6}, {}, {0}, 1, 0, "!! FM error 6 at 10"},
        {"detailed match waits, then goes on", {}, {-2, 1}, {3, 0}, 1, 0, nullptr},
        {"detailed match short speech", {}, {-3}, {2}, 1, 1, nullptr},
        {"detailed match read failure", {}, {-1}, {0}, 1, 1, nullptr},
        {"detailed match error", {}, {-7}, {5}, 1, 1, nullptr},
    };
    for (Case const& c : cases) {
        kado_test::LogCapture log("INFO");
        Iter s;
        int const v = s.vocab({"a", "b"});
        sel* p = s.word(10, 1, v, s.root, -100);
        s.choose({p});
        s.fmList(v, {{2, -100}});
        s.result(2, 20);
        s.fm->codes.assign(c.fmCodes.begin(), c.fmCodes.end());
        s.dm->codes.assign(c.dmCodes.begin(), c.dmCodes.end());
        int const before = s.decoder.deco.iteration;
        std::vector<int> got;
        for (size_t k = 0; k < c.expected.size(); ++k)
            got.push_back(s.step());
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_EQ(s.decoder.deco.iteration, before + 1) << c.what;
        EXPECT_EQ(s.fm->calls, c.runs) << c.what;
        EXPECT_EQ(s.dm->aborts, c.aborts) << c.what;
        EXPECT_EQ(s.iter.state().phase, 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << log.text();
        }
        EXPECT_EQ(s.lost(), 0) << c.what;
        s.check();
    }

    // A mumble step.
    {
        Iter s;
        int const v = s.vocab({"a"});
        sel* p = s.word(10, 1, v, s.root, -100);
        p->stk->bndy.count = 5;
        p->stk->bndy.first = 6;
        s.choose({p}, 1);
        s.result(0, 30);
        EXPECT_EQ(s.step(), 4);
        EXPECT_EQ(s.fm->calls, 0);
        ASSERT_EQ(s.dm->submitted.size(), 1u);
        EXPECT_EQ(s.dm->submitted[0].lm, -768);
        EXPECT_EQ(s.dm->submitted[0].flags, 0x20000000u);
        ASSERT_EQ(s.sels(30).size(), 1u);
        EXPECT_EQ(s.sels(30)[0]->parent, p);
        // The boundary was reduced to one frame at its time.
        EXPECT_EQ(p->stk->bndy.count, 1);
        EXPECT_EQ(p->stk->bndy.first, 10);
    }
    // An invalid phase.
    {
        Iter s;
        s.vocab({"a"});
        s.iter.state().phase = 7;
        EXPECT_EQ(s.step(), 4);
        EXPECT_EQ(s.iter.state().phase, 0);
    }
}

// A mumble match waiting for labels moves the boundary to where it got,
// unless the labels have ended or it got nowhere yet.
TEST(DcIterTest, WaitingMumbleMovesTheBoundary)
{
    struct Case {
        const char* what;
        int labelStatus;
        int32_t end;
        int32_t boundary;
    };
    Case const cases[] = {
        {"moved", 0, 25, 25},
        {"labels ended", 1, 25, 10},
        {"nothing scored yet", 0, -1, 10},
    };
    for (Case const& c : cases) {
        Iter s;
        int const v = s.vocab({"a"});
        sel* p = s.word(10, 1, v, s.root, -100);
        s.choose({p}, 1);
        s.dm->codes = {-2};
        s.dm->label_status = c.labelStatus;
        s.dm->first_end = c.end;
        EXPECT_EQ(s.step(), 3) << c.what;
        EXPECT_EQ(p->stk->bndy.time, c.boundary) << c.what;
        EXPECT_EQ(p->stk->bndy.first, c.boundary) << c.what;
        EXPECT_EQ(s.iter.state().phase, 2) << c.what;
    }
}

// The abort entry abandons a step waiting for labels; the next step
// removes the path elements the abandoned one added.
TEST(DcIterTest, AbandonedStep)
{
    Iter s;
    int const v = s.vocab({"a", "b"});
    int const other = s.vocab({"c"});
    sel* p = s.word(10, 1, v, s.root, -100);
    sel* pending = s.newSel(0, 2, v);
    p->pending = pending;
    s.choose({p});
    s.fm->codes = {2};
    EXPECT_EQ(s.step(), 3);
    ASSERT_EQ(s.paths.count, 2);  // the completion's path element
    sel* added = s.paths.paths[1];
    EXPECT_EQ(added->word, 2);
    EXPECT_EQ(added->pending, nullptr);
    EXPECT_EQ(s.iter.state().phase, 1);
    s.iter.dc_iter(other + 100);  // not in the step
    EXPECT_EQ(s.iter.state().phase, 1);
    s.iter.dc_iter(v);
    EXPECT_EQ(s.iter.state().phase, 0);
    EXPECT_EQ(s.dm->aborts, 1);
    s.fmList(v, {{1, -100}});
    EXPECT_EQ(s.step(), 0);
    // The element added by the abandoned step went, and a new one came.
    int completions = 0;
    for (sel* x : s.sels(10))
        if (x->word == 2 && x->parent == p) ++completions;
    EXPECT_EQ(completions, 1);
    s.check();
    Kado::dc_delete(s.pools, pending);
    EXPECT_EQ(s.lost(), 0);
}

// More than 500 vocabularies in one step is refused with an error code,
// not written past the array.
TEST(DcIterTest, AtMostFiveHundredVocabularies)
{
    kado_test::LogCapture log("INFO");
    Iter s;
    for (int i = 0; i < Kado::DC_IterState::kMaxEnabled; ++i)
        s.vocab({"a"});
    int const silence = s.vocab({"s"}, {0, kSil}, Kado::kVocabSilence, 0);
    s.iter.silence_vocabulary = silence;
    EXPECT_EQ(s.step(), 5);
    EXPECT_EQ(s.iter.state().num_enabled, 500);
    EXPECT_EQ(s.fm->calls, 0);
    EXPECT_TRUE(log.contains("more than 500 vocabularies")) << log.text();

    // With room it joins the step.
    Iter t;
    t.vocab({"a"});
    int const sil = t.vocab({"s"}, {0, kSil}, Kado::kVocabSilence, 0);
    t.iter.silence_vocabulary = sil;
    t.step();
    EXPECT_EQ(t.fm->lastVocabularies, (std::vector<int>{0, sil}));

    // A continuation into a vocabulary outside the 500 of the step.
    log.forget();
    Iter u;
    u.decoder.reco.continuous_speech = 0;  // every model takes every path
    for (int i = 0; i < Kado::DC_IterState::kMaxEnabled; ++i)
        u.vocab({"a"});
    int const outside = u.vocab({"b", "c"}, {}, Kado::kVocabStatic, 0);
    sel* p = u.word(10, 1, outside, u.root, -100);
    sel* pending = u.newSel(0, 2, outside);
    p->pending = pending;
    u.choose({p});
    EXPECT_EQ(u.step(), 5);
    EXPECT_EQ(u.iter.state().num_enabled, 500);
    EXPECT_EQ(u.fm->calls, 0);
    EXPECT_TRUE(log.contains("more than 500 vocabularies")) << log.text();
    u.check();
    Kado::dc_delete(u.pools, pending);
}

// At DEBUG exactly the step traces the fast-match list, the squeezed
// lists, the extended paths and the inserted words; at any other level
// nothing.
TEST(DcIterTest, DebugTrace)
{
    for (Kado::LogLevelEnum level : {Kado::DEBUG, Kado::LogLevelEnum(14), Kado::LogLevelEnum(16)}) {
        kado_test::LogCapture log("INFO");
        Iter s;
        Kado::DC_Print print(&s.decoder.deco, &s.decoder.reco, &s.logger);
        print.Initialize(&s.vocabs);
        s.iter.print = &print;
        s.decoder.deco.speech_started = 0;
        int const v = s.vocab({"a", "s"}, {0, 0, kSil});
        s.fmList(v, {{1, -100}, {2, -512}});
        s.result(2, 20);
        s.logger.set_log_level(level);
        s.step();
        std::vector<std::string> const lines = {
            "FM results at time 0:",
            "  2 (V1)",
            " fm# lexeme   bsf#   word  fmscore    rank",
            "   1      2      2V     2   -2.000    1-th  1  s",
            "Squeezed FM list for V1 from 2 to 1 (0 - 1)",
            "P1 : Xtnd",
            "EXT:V1 ",
            "INS:V1 ",
        };
        for (auto const& l : lines)
            EXPECT_EQ(log.contains(l), level == Kado::DEBUG) << int(level) << " " << l << "\n"
                                                             << log.text();
    }
}

// In dictation a path that does not already end in the sentence boundary
// gets a boundary element, scored by the language model.
TEST(DcIterTest, SentenceBoundaryPath)
{
    struct Case {
        const char* what;
        int lastWord;
        bool transparent;
        bool added;
    };
    Case const cases[] = {
        {"a path in mid-sentence", 1, false, true},
        {"a path ending in the boundary", 3, false, false},
        {"the boundary behind a transparent element", 2, true, false},
    };
    for (Case const& c : cases) {
        Iter s;
        int const v = s.vocab({"a", "b", "end"}, {}, Kado::kVocabStatic | Kado::kVocabText);
        s.lm.List(v)->boundary_word = 3;
        sel* before = s.word(10, 3, v, s.root, -100);
        sel* p = s.word(20, c.lastWord, v, before, -200);
        if (c.transparent) p->flags = 0x40000000u;
        s.choose({p});
        s.fm->codes = {2};  // stop after the paths are prepared
        EXPECT_EQ(s.step(), 3) << c.what;
        EXPECT_EQ(s.decoder.deco.dictation, 0x41) << c.what;
        EXPECT_EQ(s.paths.after_fetch, 1) << c.what;
        ASSERT_EQ(s.paths.count, c.added ? 2 : 1) << c.what;
        if (!c.added) continue;
        sel* e = s.paths.paths[1];
        int16_t const uniform = int16_t(-int(256.0 * std::log10(4.0) + 0.5));
        EXPECT_EQ(e->word, 3);
        EXPECT_EQ(e->voc, v);
        EXPECT_EQ(e->flags, 0x80000000u);
        EXPECT_EQ(e->lik, -200 + uniform);
        EXPECT_EQ(e->lm, uniform);
        EXPECT_EQ(e->parent, p);
        EXPECT_EQ(e->time, 20);
        EXPECT_EQ(e->bsf, -1);
        EXPECT_EQ(e->nchild, 0);
        EXPECT_EQ(s.paths.origin[1], 1);
        EXPECT_EQ(s.paths.before_implicit, 2);
        s.check();
    }
}

// An implicit entry (a placeholder word leading into another vocabulary)
// becomes a path of its own; the other vocabulary joins the step, and its
// candidates take their scores from the implicit path when the path it
// came from has none there.
TEST(DcIterTest, ImplicitPathIntoAnotherVocabulary)
{
    Iter s;
    int const v = s.vocab({"a", "slot"});
    int const target = s.vocab({"x", "y"}, {}, 0, 0, 0);  // not enabled itself
    int32_t const word = 2;
    Kado::LM_List* list = s.lm.List(v);
    list->implicit_count = 1;
    list->implicit_words = &word;
    list->implicit_targets = &target;
    list->implicit_scores.resize(1);
    sel* p = s.word(10, 1, v, s.root, -100);
    s.choose({p});
    s.fm->codes = {2};
    EXPECT_EQ(s.step(), 3);
    ASSERT_EQ(s.paths.count, 2);
    sel* e = s.paths.paths[1];
    int16_t const uniform = int16_t(-int(256.0 * std::log10(3.0) + 0.5));
    EXPECT_EQ(e->word, 2);
    EXPECT_EQ(e->voc, v);
    EXPECT_EQ(e->flags, 0x80800000u);
    EXPECT_EQ(e->lik, -100 + uniform);
    EXPECT_EQ(e->lmstate, 0);
    EXPECT_EQ(e->parent, p);
    EXPECT_EQ(s.paths.origin[1], 0);
    EXPECT_EQ(s.paths.before_implicit, 1);
    EXPECT_EQ(s.iter.state().num_enabled, 2);
    EXPECT_EQ(s.iter.state().enabled[1], target);

    s.fmList(target, {{1, -100}});
    EXPECT_EQ(s.step(), 0);
    EXPECT_EQ(s.fm->lastVocabularies, (std::vector<int>{v, target}));
    ASSERT_EQ(s.dm->submitted.size(), 1u);
    auto const& x = s.dm->submitted[0];
    EXPECT_EQ(x.voc, target);
    EXPECT_EQ(x.word, 1);
    EXPECT_EQ(x.mark, 1);
    EXPECT_EQ(x.pending, e);
    s.check();
}

// A path element the insertion refuses is released and left out of the
// paths; its parent, extended by the step, survives the next pruning.
TEST(DcIterTest, RefusedPathElementIsReleased)
{
    Iter s;
    s.decoder.reco.continuous_speech = 0;  // the homograph rule refuses
    int const text = s.vocab({"a", "x"}, {}, Kado::kVocabStatic);
    int const cmd = s.vocab({"x"});
    sel* p = s.word(10, 1, text, s.root, -100);
    s.word(10, 1, cmd, s.root, -300);  // "x" in a command vocabulary
    sel* pending = s.newSel(0, 2, text);
    p->pending = pending;
    s.choose({p});
    int const freedBefore = s.pools.freed_sels;
    s.fmList(text, {{1, -100}});
    s.result(1, 20);
    EXPECT_EQ(s.step(), 0);
    // The completion's element was refused and released; no path holds it.
    EXPECT_EQ(s.pools.freed_sels, freedBefore + 1);
    for (sel* x : s.sels(10))
        EXPECT_FALSE(x->word == 2 && x->parent == p);
    s.check();
    // p's child is counted: pruning everything else leaves p in place.
    s.decoder.deco.free_mark = 1;
    Kado::dc_free(s.pools, s.stackAt(10), &s.decoder.deco, &s.decoder.reco);
    EXPECT_EQ(s.orphans(), 0);
    bool kept = false;
    for (sel* x : s.sels(10))
        kept = kept || x == p;
    EXPECT_TRUE(kept);
    Kado::dc_delete(s.pools, pending);
    EXPECT_EQ(s.lost(), 0);
    s.check();
}

}  // namespace

namespace {

using kado_test::IterationWorld;

// One step with the real matchers and a small trigram: the word spoken
// ranks first among the candidates and is inserted, best, into the stack
// of the frame where its phones end.
TEST(DcIterIntegrationTest, SpokenWordRanksFirstAndEndsWhereScripted)
{
    IterationWorld w;
    ASSERT_EQ(w.defined, 0);
    // w7 is phones 3 + 7 % 5 = 5 and 3 + 7 / 5 = 4: frames 0 to 5.
    w.phones({5, 4, 0, 0, 0, 0, 0, 0});
    w.world.stream.end();
    int const code = w.step();
    EXPECT_EQ(code, 0);
    Kado::DC_IterState const& st = w.iter->state();
    ASSERT_EQ(st.num_enabled, 1);
    FM_ScoreStruct const* list = w.world.context->fm.FM_Scores;
    int best = -1;
    for (int c = st.rangeStart[0]; c < st.rangeEnd[0]; ++c)
        if (best < 0 || st.combined[c] > st.combined[best]) best = c;
    ASSERT_GE(best, 0);
    EXPECT_EQ(list[best].lexeme, 8);
    // The word's last frame is 5: it ends at label 6, best there and best
    // of all the words inserted; the trigram's preference shows in its
    // language-model score.
    sel* found = nullptr;
    for (Kado::stack* s = w.world.decoder.deco.stack_head; s; s = s->next)
        for (sel* x = s->sels; x; x = x->next) {
            if (x->parent != w.root) continue;
            if (!found || x->lik > found->lik) found = x;
        }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->word, 8);
    EXPECT_EQ(found->time, 6);
    EXPECT_EQ(found->stk->sels, found);
    EXPECT_EQ(found->stk->bndy.time, 6);
    for (Kado::stack* s = w.world.decoder.deco.stack_head; s; s = s->next)
        for (sel* x = s->sels; x; x = x->next)
            if (x->parent == w.root && x->word != 8) {
                EXPECT_GT(found->lm, x->lm);
            }
}

// A new segment never takes the last segment's fast-match list: within a
// segment a second match at the same boundary reuses the list, after
// Start_Decoding it searches again (the labels of the new segment differ).
// Nor does a match take a list forgotten because its vocabulary went.  A
// forgotten list stays forgotten however far FM_Reuse_Delta reaches (its
// mark of no list, -99, lies within 1,000 frames of the boundary 0).
TEST(DcIterIntegrationTest, ANewSegmentSearchesItsOwnFastMatchList)
{
    enum Forget { newSegment, vocabularyGone };
    struct Case {
        char const* name;
        Forget forget;
        int reuseDelta;
    } const cases[] = {
        {"new segment", newSegment, 10},
        {"new segment, reuse over 1000 frames", newSegment, 1000},
        {"vocabulary gone", vocabularyGone, 10},
        {"vocabulary gone, reuse over 1000 frames", vocabularyGone, 1000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        IterationWorld w;
        ASSERT_EQ(w.defined, 0);
        w.phones({5, 4, 0, 0, 0, 0, 0, 0});
        w.world.stream.end();
        w.iter->fm()->FM_Bad_List_Length = 0;  // a short list is not matched again
        w.iter->fm()->FM_Reuse_Delta = c.reuseDelta;
        Kado::FM_SearchArrays const& fm = w.world.context->fm_search;
        ASSERT_EQ(w.step(), 0);
        int const reused = fm.total_reused;
        w.restart();
        ASSERT_EQ(w.step(), 0);
        EXPECT_EQ(fm.total_reused, reused + 1);  // the same segment: reused

        if (c.forget == newSegment) {
            w.iter->Start_Decoding(Kado::ParamSet());
        } else {
            ASSERT_EQ(w.iter->state().num_enabled, 1);
            w.iter->dc_iter(w.iter->state().enabled[0]);
        }
        EXPECT_EQ(w.iter->fm()->FM_Reuse_Delta, c.reuseDelta);
        w.restart();
        ASSERT_EQ(w.step(), 0);
        EXPECT_EQ(fm.total_reused, reused + 1);
    }
}

}  // namespace

namespace {

// The lexemes of the step's fast-match list, in order.
std::vector<int> ListedLexemes(kado_test::IterationWorld const& w)
{
    Kado::DC_IterState const& st = w.iter->state();
    FM_ScoreStruct const* list = w.world.context->fm.FM_Scores;
    std::vector<int> out;
    for (int c = st.rangeStart[0]; c < st.rangeEnd[0]; ++c)
        out.push_back(list[c].lexeme);
    std::sort(out.begin(), out.end());
    return out;
}

// A vocabulary that goes away during a segment (the decoder's unload tells
// the iteration its number) takes its fast-match list along: a vocabulary
// defined in the freed slot is searched, not given the lexemes of the one
// before it.
TEST(DcIterIntegrationTest, AnUnloadedVocabularyLeavesNoFastMatchList)
{
    kado_test::IterationWorld w;
    ASSERT_EQ(w.defined, 0);
    w.phones({5, 4, 0, 0, 0, 0, 0, 0});
    w.world.stream.end();
    Kado::FM_Class* matcher = w.iter->fm();
    matcher->FM_Bad_List_Length = 0;  // a short list is not matched again
    matcher->FM_Static_Path_Cutoff = matcher->FM_Dynamic_Path_Cutoff = -20.0;
    Kado::FM_SearchArrays const& fm = w.world.context->fm_search;
    ASSERT_EQ(w.step(), 0);
    ASSERT_GT(ListedLexemes(w).size(), 2u);
    int const reused = fm.total_reused;
    w.restart();
    ASSERT_EQ(w.step(), 0);
    EXPECT_EQ(fm.total_reused, reused + 1);  // the same vocabularies: reused

    w.iter->dc_iter(w.voc);
    w.restart();
    ASSERT_EQ(w.step(), 0);
    EXPECT_EQ(fm.total_reused, reused + 1);
}

// Before speech starts the step keeps only the silence lexemes of the list,
// in place (or, with none in it, puts every silence lexeme there); the fast
// match must not hand that list out again as its own: the next step at the
// same boundary, with speech started, gets every word a fresh match finds,
// once each.
TEST(DcIterIntegrationTest, ASqueezedListIsNotReused)
{
    // Path cutoffs: -20 lists every word, silence among them; -5 lists
    // four words, no silence.
    for (double cutoff : {-20.0, -5.0}) {
        auto world = [cutoff](kado_test::IterationWorld& w, int started) {
            w.lexFlags[3] = w.lexFlags[20] = kSil;
            w.world.decoder.reco.continuous_speech = 1;
            w.world.decoder.deco.speech_started = started;
            w.phones({5, 4, 0, 0, 0, 0, 0, 0});
            w.world.stream.end();
            Kado::FM_Class* fm = w.iter->fm();
            fm->FM_Bad_List_Length = 0;  // a short list is not matched again
            fm->FM_Static_Path_Cutoff = fm->FM_Dynamic_Path_Cutoff = cutoff;
        };
        kado_test::IterationWorld fresh;
        ASSERT_EQ(fresh.defined, 0);
        world(fresh, 1);
        ASSERT_EQ(fresh.step(), 0);
        std::vector<int> const full = ListedLexemes(fresh);
        ASSERT_GT(full.size(), 2u);

        kado_test::IterationWorld w;
        ASSERT_EQ(w.defined, 0);
        world(w, 0);
        ASSERT_EQ(w.step(), 0);
        EXPECT_EQ(ListedLexemes(w), (std::vector<int>{3, 20})) << cutoff;
        w.world.decoder.deco.speech_started = 1;
        w.restart();
        ASSERT_EQ(w.step(), 0);
        EXPECT_EQ(ListedLexemes(w), full) << cutoff;
    }
}

}  // namespace
