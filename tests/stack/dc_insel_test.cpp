// Insertion of search elements into the stacks of their end times.
#include "dc_insel.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "matcher_fixture.h"
#include "search_scene.h"

namespace {

using Kado::sel;
using kado_test::SearchScene;

struct Insel : SearchScene {
    Insel() : insel(&decoder.deco, &decoder.reco, &pools)
    {
        insel.Initialize(nullptr, &vocabs);
        text = vocabulary({"a", "b", "c", "d"});
    }
    // A word of vocabulary voc ending at time, extending parent.
    sel* word(int32_t time, int w, int32_t lik, sel* parent = nullptr, int voc = -1)
    {
        sel* e = newSel(time, w, voc < 0 ? text : voc, lik);
        e->parent = parent ? parent : root;
        return e;
    }
    int insert(sel* e) { return insel.dc_insel(e, e->parent); }
    std::vector<int32_t> ids(int32_t time) const
    {
        std::vector<int32_t> out;
        for (sel* x : sels(time))
            out.push_back(x->id);
        return out;
    }
    Kado::DC_Insel insel;
    int text = 0;
};

TEST(DcInselTest, StacksAreMadeInTimeOrder)
{
    struct Case {
        const char* name;
        std::vector<int32_t> before;  // times inserted first
        int32_t time;
        std::vector<int32_t> after;
    };
    std::vector<Case> const cases = {
        {"new head", {10}, 20, {20, 10, 0}},
        {"between two", {20, 10}, 15, {20, 15, 10, 0}},
        {"existing time", {20, 10}, 10, {20, 10, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Insel s;
        for (int32_t t : c.before)
            ASSERT_EQ(s.insert(s.word(t, 1, -100 * t)), 1);
        int const stacks = s.pools.allocd_stks;
        sel* e = s.word(c.time, 2, -5000);
        ASSERT_EQ(s.insert(e), 1);
        EXPECT_EQ(s.times(), c.after);
        EXPECT_EQ(s.pools.allocd_stks, stacks + int(c.after.size() > c.before.size() + 1));
        EXPECT_EQ(e->stk, s.stackAt(c.time));
        EXPECT_EQ(e->nchild, -1);
        EXPECT_EQ(e->mark, 0);
        EXPECT_EQ(e->iter, 1);
        s.check();
    }
}

// Among equal lik a new element goes after the others, except in front of
// the first one of the same client with an earlier enable sequence, or of a
// missing vocabulary.
TEST(DcInselTest, EqualLikelihoodTieRule)
{
    struct Case {
        const char* name;
        int key;    // the old element's client key
        int seq;    // and enable sequence
        bool gone;  // its vocabulary is missing
        bool newFirst;
    };
    std::vector<Case> const cases = {
        {"same client, earlier", 0, 1, false, true},
        {"same client, later", 0, 5, false, false},
        {"same client, same sequence", 0, 3, false, false},
        {"other client, earlier", 7, 1, false, false},
        {"missing vocabulary", 0, 1, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Insel s;
        int const newer = s.vocabulary({"x"}, Kado::kVocabStatic, 0, 3);
        int const older = c.gone ? 99 : s.vocabulary({"y"}, Kado::kVocabStatic, c.key, c.seq);
        sel* x = s.word(10, 1, -300, nullptr, older);
        x->dmsum = 1;
        ASSERT_EQ(s.insert(x), 1);
        sel* e = s.word(10, 1, -300, nullptr, newer);
        ASSERT_EQ(s.insert(e), 1);
        std::vector<int32_t> expect =
            c.newFirst ? std::vector<int32_t>{e->id, x->id} : std::vector<int32_t>{x->id, e->id};
        EXPECT_EQ(s.ids(10), expect);
        s.check();
    }
}

// Equivalent elements (same word, vocabulary, state and predecessor): the
// better one stands, an open worse one is replaced, one with children or
// closed stays beside.
TEST(DcInselTest, EquivalentElements)
{
    struct Case {
        const char* name;
        int32_t oldLik;
        int16_t oldChildren;
        int32_t newLik;
        bool inserted;
        bool oldKept;
    };
    std::vector<Case> const cases = {
        {"older better", -100, -1, -200, false, true},
        {"equally good", -100, -1, -100, false, true},
        {"new better, old open", -200, -1, -100, true, false},
        {"new better, old closed", -200, 0, -100, true, true},
        {"new better, old has children", -200, 1, -100, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Insel s;
        s.decoder.reco.continuous_speech = 0;
        sel* x = s.word(10, 2, c.oldLik);
        ASSERT_EQ(s.insert(x), 1);
        if (c.oldChildren > 0) {
            ASSERT_EQ(s.insert(s.word(20, 3, -900, x)), 1);
        }
        if (c.oldChildren == 0) x->nchild = 0;
        int32_t const xid = x->id;
        int const freed = s.pools.freed_sels;
        sel* e = s.word(10, 2, c.newLik);
        e->dmsum = 7;
        EXPECT_EQ(s.insert(e), int(c.inserted));
        std::vector<int32_t> const now = s.ids(10);
        bool const kept = std::find(now.begin(), now.end(), xid) != now.end();
        EXPECT_EQ(kept, c.oldKept);
        EXPECT_EQ(s.pools.freed_sels, freed + int(!c.oldKept));
        if (c.inserted) {
            EXPECT_EQ(now.front(), e->id);
            EXPECT_EQ(s.root->nchild, c.oldKept ? 2 : 1);
        } else {
            EXPECT_EQ(s.root->nchild, 1);
        }
        s.check();
    }
}

// Other language-model states or predecessors are not equivalent.
TEST(DcInselTest, DifferentHistoriesStandTogether)
{
    Insel s;
    s.decoder.reco.continuous_speech = 0;
    sel* p1 = s.word(5, 1, -50);
    sel* p2 = s.word(5, 3, -60);
    ASSERT_EQ(s.insert(p1), 1);
    ASSERT_EQ(s.insert(p2), 1);
    ASSERT_EQ(s.insert(s.word(10, 2, -100, p1)), 1);
    EXPECT_EQ(s.insert(s.word(10, 2, -200, p2)), 1);  // another predecessor
    sel* e = s.word(10, 2, -300, p1);
    e->lmstate = 4;  // another state
    EXPECT_EQ(s.insert(e), 1);
    // A predecessor transparent to the language model is passed over.
    sel* t = s.word(7, 4, -70, p1);
    t->flags = Kado::kSelTransparent;
    ASSERT_EQ(s.insert(t), 1);
    sel* f = s.word(10, 2, -400, t);
    f->dmsum = 11;
    EXPECT_EQ(s.insert(f), 0);
    EXPECT_EQ(s.sels(10).size(), 3u);
    s.check();
}

// "DC-max-stack-depth" 50 over a stack of 52 counted elements (liks -10,
// -20, ..., -520), the 50th with a child.
TEST(DcInselTest, DepthBound)
{
    struct Case {
        const char* name;
        int32_t lik;
        int key;  // the new element's client key and enable sequence (the
        int seq;  // stack's: 0 and 5)
        int inserted;
        int released;  // the open 51st and 52nd
    };
    std::vector<Case> const cases = {
        {"better", -255, 0, 1, 1, 2},
        {"worse", -600, 0, 1, 0, 0},
        {"ties the 50th, same client, enabled before", -500, 0, 1, 0, 0},
        {"ties the 50th, same client, enabled after", -500, 0, 9, 1, 2},
        {"ties the 50th, other client", -500, 3, 1, 1, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Insel s;
        int const old = s.vocabulary({"a", "b"}, Kado::kVocabStatic, 0, 5);
        int const fresh = s.vocabulary({"a", "b"}, Kado::kVocabStatic, c.key, c.seq);
        s.decoder.reco.max_stack_depth = 100;
        std::vector<sel*> stackSels;
        for (int i = 1; i <= 52; ++i) {
            sel* x = s.word(10, 1, -10 * i, nullptr, old);
            x->lmstate = i;
            x->dmsum = 1000 + i;
            ASSERT_EQ(s.insert(x), 1) << i;
            stackSels.push_back(x);
        }
        ASSERT_EQ(s.insert(s.word(20, 1, -900, stackSels[49], old)), 1);
        s.decoder.reco.max_stack_depth = 50;
        int32_t const id50 = stackSels[49]->id;
        int const freed = s.pools.freed_sels;
        sel* e = s.word(10, 2, c.lik, nullptr, fresh);
        e->dmsum = 5;
        EXPECT_EQ(s.insert(e), c.inserted);
        std::vector<int32_t> const now = s.ids(10);
        EXPECT_NE(std::find(now.begin(), now.end(), id50), now.end());
        EXPECT_EQ(int(now.size()), 52 + c.inserted - c.released);
        EXPECT_EQ(s.pools.freed_sels, freed + c.released);
        if (c.inserted) {
            auto at = std::find(now.begin(), now.end(), e->id);
            ASSERT_NE(at, now.end());
            if (c.lik == -500) {
                EXPECT_EQ(*(at + 1), id50);  // in front of the 50th
            }
        }
        s.check();
    }
}

// An element with the dmsum of one before it is marked dup and escapes the
// depth bound; later insertions do not count it.
TEST(DcInselTest, SameScoreSumIsMarkedDup)
{
    Insel s;
    s.decoder.reco.max_stack_depth = 2;
    sel* a = s.word(10, 1, -100);
    a->dmsum = 1;
    ASSERT_EQ(s.insert(a), 1);
    EXPECT_EQ(a->dup, 0);
    sel* c = s.word(10, 3, -150);
    c->dmsum = 1;
    ASSERT_EQ(s.insert(c), 1);
    EXPECT_EQ(c->dup, 1);
    // c does not count: b is the second counted element, within the depth.
    sel* b = s.word(10, 2, -200);
    b->dmsum = 2;
    EXPECT_EQ(s.insert(b), 1);
    EXPECT_EQ(b->dup, 0);
    // A worse element reaches the depth at b and is refused.
    sel* w = s.word(10, 4, -300);
    w->dmsum = 3;
    EXPECT_EQ(s.insert(w), 0);
    // A better one releases b and stands before c.
    sel* d = s.word(10, 4, -120);
    d->dmsum = 4;
    EXPECT_EQ(s.insert(d), 1);
    EXPECT_EQ(s.ids(10), (std::vector<int32_t>{a->id, d->id, c->id}));
    s.check();
}

// With "DC-continuous-speech" 0 a word spelled alike in a static and a
// non-static vocabulary: the static one gives way.
TEST(DcInselTest, StaticHomographGivesWay)
{
    Insel s;
    s.decoder.reco.continuous_speech = 0;
    int const command = s.vocabulary({"stop", "go"}, Kado::kVocabCommand);
    // Static second: refused.
    ASSERT_EQ(s.insert(s.word(10, 1, -100, nullptr, command)), 1);
    sel* other = s.word(10, 3, -50);  // "c": no homograph
    other->dmsum = 9;
    EXPECT_EQ(s.insert(other), 1);
    int const text2 = s.vocabulary({"stop", "go"});
    sel* refused = s.word(10, 1, -20, nullptr, text2);
    refused->dmsum = 21;
    EXPECT_EQ(s.insert(refused), 0);
    // Static first and open: closed, but kept.
    sel* first = s.word(30, 1, -100, nullptr, text2);
    ASSERT_EQ(s.insert(first), 1);
    sel* withChild = s.word(30, 2, -110, nullptr, text2);  // static "go"
    ASSERT_EQ(s.insert(withChild), 1);
    ASSERT_EQ(s.insert(s.word(40, 1, -200, withChild)), 1);
    sel* cmd = s.word(30, 1, -300, nullptr, command);
    cmd->dmsum = 33;
    EXPECT_EQ(s.insert(cmd), 1);
    EXPECT_EQ(first->nchild, 0);
    sel* cmd2 = s.word(30, 2, -400, nullptr, command);  // "go": a parent stays open
    cmd2->dmsum = 34;
    EXPECT_EQ(s.insert(cmd2), 1);
    EXPECT_EQ(withChild->nchild, 1);
    // On continuous speech the rule is off.
    s.decoder.reco.continuous_speech = 1;
    sel* again = s.word(10, 1, -20, nullptr, text2);
    again->dmsum = 22;
    EXPECT_EQ(s.insert(again), 1);
    s.check();
}

TEST(DcInselTest, ParentCountsItsFirstChild)
{
    for (int16_t before : {-1, 0, 2}) {
        Insel s;
        sel* p = s.word(5, 1, -50);
        ASSERT_EQ(s.insert(p), 1);
        p->nchild = before;
        ASSERT_EQ(s.insert(s.word(10, 2, -100, p)), 1);
        EXPECT_EQ(p->nchild, before < 0 ? 1 : before + 1);
    }
}

TEST(DcInselTest, FreeSelUnlinksAndCounts)
{
    Insel s;
    sel* a = s.word(10, 1, -100);
    sel* b = s.word(10, 2, -200);
    b->dmsum = 3;
    ASSERT_EQ(s.insert(a), 1);
    ASSERT_EQ(s.insert(b), 1);
    ASSERT_EQ(s.root->nchild, 2);
    int const freed = s.pools.freed_sels;
    EXPECT_EQ(s.insel.freeSel(&s.stackAt(10)->sels), b);
    EXPECT_EQ(s.root->nchild, 1);
    EXPECT_EQ(s.pools.freed_sels, freed + 1);
    EXPECT_EQ(s.ids(10), (std::vector<int32_t>{b->id}));
    s.check();
}

}  // namespace

namespace {

// With continuous speech the pronunciations' endings must agree as well:
// four phones, or fewer running on into the preceding words.
TEST(DcInselTest, EquivalenceByPhoneEndings)
{
    kado_test::MatcherWorld world;
    // a b c d e are phones 3 to 7.
    world.addPool("p", {{"abcde", "", {3, 4, 5, 6, 7}},
                        {"ebcde", "", {7, 4, 5, 6, 7}},
                        {"abcda", "", {3, 4, 5, 6, 3}},
                        {"bc", "", {4, 5}},
                        {"bc2", "", {4, 5}},
                        {"ac", "", {3, 5}},
                        {"d", "", {6}}});
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        bool pronouncedParent;  // both extend a pronounced element
        bool equivalent;
    };
    std::vector<Case> const cases = {
        {"same baseform", "abcde", "abcde", false, true},
        {"last four phones agree", "abcde", "ebcde", false, true},
        {"last phone differs", "abcde", "abcda", false, false},
        {"short words differ", "bc", "ac", true, false},
        {"short words agree into the same predecessor", "bc", "bc2", true, true},
        {"short words at the utterance start", "bc", "bc2", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Insel s;
        s.insel.Initialize(&world.cloud, &s.vocabs);
        sel* parent = s.root;
        if (c.pronouncedParent) {
            parent = s.word(5, 4, -50);
            parent->bsf = world.id("d");
            ASSERT_EQ(s.insert(parent), 1);
        }
        sel* a = s.word(10, 2, -100, parent);
        a->bsf = world.id(c.first);
        ASSERT_GE(a->bsf, 0);
        ASSERT_EQ(s.insert(a), 1);
        sel* b = s.word(10, 2, -200, parent);
        b->bsf = world.id(c.second);
        ASSERT_GE(b->bsf, 0);
        EXPECT_EQ(s.insel.equivalent(b, a), int(c.equivalent));
        EXPECT_EQ(s.insert(b), int(!c.equivalent));
        s.check();
    }
}

}  // namespace
