// The session and connection piles: growth, order after deletions, the
// lookups by triple and by language, and connection ids.
#include "session_pile.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

Session* defined(SessionPile& pile, const char* task, const char* user, const char* enrollment,
                 const char* language)
{
    Session* s = pile.get(task, user, enrollment);
    s->Define_Session(0, language, user, enrollment, task, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr);
    return s;
}

std::vector<Session*> order(const SessionPile& pile)
{
    std::vector<Session*> out;
    for (int i = 0; pile.get(i); ++i)
        out.push_back(pile.get(i));
    return out;
}

TEST(SessionPileTest, GrowsFrom50To569)
{
    SessionPile pile;
    EXPECT_EQ(pile.capacity(), 50);
    for (int i = 0; i < 50; ++i)
        pile.pile(new Session);
    EXPECT_EQ(pile.capacity(), 50);
    pile.pile(new Session);
    EXPECT_EQ(pile.count(), 51);
    EXPECT_EQ(pile.capacity(), 51 + 6 + 512);
    // Piling a piled session again changes nothing.
    pile.pile(pile.get(3));
    EXPECT_EQ(pile.count(), 51);
}

TEST(SessionPileTest, DeletionMovesTheLastEntryIntoTheGap)
{
    SessionPile pile;
    Session* a = defined(pile, "t", "a", "e", "enu");
    Session* b = defined(pile, "t", "b", "e", "enu");
    Session* c = defined(pile, "t", "c", "e", "enu");
    EXPECT_EQ(order(pile), (std::vector<Session*>{a, b, c}));
    EXPECT_EQ(pile.remove(a), 0);
    EXPECT_EQ(order(pile), (std::vector<Session*>{c, b}));
    // Not piled: nothing changes, the count comes back.
    Session outside;
    EXPECT_EQ(pile.remove(&outside), 2);
    EXPECT_EQ(pile.remove(nullptr), 2);
    EXPECT_EQ(pile.remove(b), 0);
    EXPECT_EQ(pile.remove(c), 0);
    EXPECT_EQ(pile.remove(c), 0);  // the count of the empty pile
    EXPECT_EQ(pile.get(0), nullptr);
    EXPECT_EQ(pile.get(-1), nullptr);
}

TEST(SessionPileTest, LookupsByTripleAndByLanguage)
{
    SessionPile pile;
    // A new session is undefined: its null names match no lookup.
    Session* undefined = pile.get("t", "u", "e");
    EXPECT_EQ(undefined->taskid, nullptr);
    EXPECT_EQ(pile.find("enu"), nullptr);
    EXPECT_EQ(pile.find(""), nullptr);
    Session* other = pile.get("t", "u", "e");
    EXPECT_NE(other, undefined);

    Session* s = defined(pile, "t1", "u1", "e1", "enu");
    struct Case {
        const char* task;
        const char* user;
        const char* enrollment;
        bool same;
    };
    const Case cases[] = {
        {"t1", "u1", "e1", true},  {"T1", "u1", "e1", false}, {"t1", "U1", "e1", false},
        {"t1", "u1", "E1", false}, {"t1", "u1", "", false},
    };
    for (const Case& c : cases) {
        int before = pile.count();
        Session* found = pile.get(c.task, c.user, c.enrollment);
        EXPECT_EQ(found == s, c.same) << c.task << c.user << c.enrollment;
        EXPECT_EQ(pile.count(), before + (c.same ? 0 : 1));
    }
    // Three empty names (database initialisation) give a session of their
    // own.
    Session* database = defined(pile, "", "", "", "");
    EXPECT_NE(database, s);
    EXPECT_EQ(pile.get("", "", ""), database);

    Session* fra = defined(pile, "t2", "u1", "e1", "fra");
    EXPECT_EQ(pile.find("enu"), s);
    EXPECT_EQ(pile.find("fra"), fra);
    EXPECT_EQ(pile.find("Fra"), database);  // the first with an empty language
    EXPECT_EQ(pile.find(nullptr), database);
    pile.remove(database);
    EXPECT_EQ(pile.find("deu"), nullptr);
}

// Sessions of one language that ended or never opened their decoder (a
// client refused or gone) stay piled; a grammar of the language goes to the
// session in force, else to one that recognises.
TEST(SessionPileTest, ALanguageFindsTheSessionInForceBeforeOnesThatEnded)
{
    SessionLog* saved = sessionState;
    SessionPile pile;
    Session* ended = defined(pile, "t", "gone", "e", "enu");
    EXPECT_EQ(pile.find("enu"), ended);  // the only one, open or not
    Session* open = defined(pile, "t", "open", "e", "enu");
    open->decoder_closed = 0;
    Session* newest = defined(pile, "t", "new", "e", "enu");
    Session* fra = defined(pile, "t", "f", "e", "fra");
    sessionState = nullptr;
    EXPECT_EQ(pile.find("enu"), open);
    sessionState = newest;
    EXPECT_EQ(pile.find("enu"), newest);
    EXPECT_EQ(pile.find("fra"), fra);  // another language than the current one's
    Session outside;                   // not piled: never the answer
    outside.Define_Session(0, "enu", "x", "e", "t", nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr);
    sessionState = &outside;
    EXPECT_EQ(pile.find("enu"), open);
    sessionState = saved;
}

// A grammar of another language goes to the current user's own open
// session of it before another user's that was piled first; without one
// of its own, the lookup stays as it was.
TEST(SessionPileTest, ALanguageFindsTheCurrentUsersOwnSessionFirst)
{
    SessionLog* saved = sessionState;
    SessionPile pile;
    Session* other = defined(pile, "t", "bob", "e", "enu");
    other->decoder_closed = 0;
    defined(pile, "t", "ann", "e1", "enu");  // ended
    Session* own = defined(pile, "t", "ann", "e2", "enu");
    own->decoder_closed = 0;
    Session* german = defined(pile, "t", "ann", "e3", "deu");
    Session* stranger = defined(pile, "t", "cid", "e", "deu");
    struct Case {
        Session* current;
        const char* language;
        Session* found;
    };
    const Case cases[] = {
        {german, "enu", own},      // the user's open one, not bob's nor the closed one
        {stranger, "enu", other},  // no session of cid's own: the first open one
        {other, "deu", german},    // bob has none: the first of the language
        {nullptr, "enu", other},   // no current session
        {own, "enu", own},         // the current one
    };
    for (const Case& c : cases) {
        sessionState = c.current;
        EXPECT_EQ(pile.find(c.language), c.found) << c.language;
    }
    EXPECT_TRUE(sessionsOfOneUser(own, german));
    EXPECT_FALSE(sessionsOfOneUser(own, other));
    EXPECT_FALSE(sessionsOfOneUser(own, nullptr));
    Session unnamed;
    Session alsoUnnamed;
    EXPECT_TRUE(sessionsOfOneUser(&unnamed, &alsoUnnamed));
    EXPECT_FALSE(sessionsOfOneUser(&unnamed, own));
    sessionState = saved;
}

TEST(SessionPileTest, DestroyingThePileClearsTheCurrentSession)
{
    SessionLog* saved = sessionState;
    Session outside;
    {
        SessionPile pile;
        sessionState = &outside;
        pile.get("t", "u", "e");
    }
    EXPECT_EQ(sessionState, &outside);
    {
        SessionPile pile;
        sessionState = pile.get("t", "u", "e");
    }
    EXPECT_EQ(sessionState, nullptr);
    sessionState = saved;
}

TEST(SessionPileTest, ProcessWidePilesThroughTheFreeFunctions)
{
    int before = sessionPile.count();
    Session* s = getSession("pile-test-task", "u", "e");
    s->Define_Session(0, "pile-test-language", "u", "e", "pile-test-task", nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(getSession("pile-test-task", "u", "e"), s);
    EXPECT_EQ(getSession(before), s);
    EXPECT_EQ(findSession("pile-test-language"), s);
    Session* extra = new Session;
    pileSession(extra);
    EXPECT_EQ(getSession(before + 1), extra);
    EXPECT_EQ(deleteSession(s), 0);
    EXPECT_EQ(getSession(before), extra);
    EXPECT_EQ(deleteSession(extra), 0);
    EXPECT_EQ(sessionPile.count(), before);

    Connection* c = getConnection();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(findConnection(c->id()), c);
    int32_t id = c->id();
    EXPECT_EQ(deleteConnection(id), 0);
    EXPECT_EQ(findConnection(id), nullptr);
    EXPECT_EQ(deleteConnection(id), connectionPile.count());
    Connection* d = getConnection();
    EXPECT_EQ(deleteConnection(d), 0);
}

TEST(ConnectionPileTest, IdsResolveOnlyToLiveConnections)
{
    ConnectionPile pile;
    EXPECT_EQ(pile.capacity(), 50);
    Connection* a = pile.create();
    Connection* b = pile.create();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_GT(a->id(), 0);
    EXPECT_NE(a->id(), b->id());
    EXPECT_EQ(pile.find(a->id()), a);
    EXPECT_EQ(pile.find(b->id()), b);

    int32_t id = a->id();
    const int32_t slotMask = ConnectionPile::kMaxSlots;
    const int32_t wrong[] = {
        0,
        -1,
        -id,
        id ^ (1 << ConnectionPile::kSlotBits),  // another generation
        (id & ~slotMask) | 1000,                // a slot past the table
        (id & ~slotMask),                       // slot bits 0
        INT32_MAX,
        INT32_MIN,
    };
    for (int32_t w : wrong)
        EXPECT_EQ(pile.find(w), nullptr) << std::hex << w;

    EXPECT_EQ(pile.remove(id), 0);
    EXPECT_EQ(pile.find(id), nullptr);
    // A stale id deletes nothing.
    EXPECT_EQ(pile.remove(id), 1);
    EXPECT_EQ(pile.find(b->id()), b);
    EXPECT_EQ(pile.count(), 1);
}

TEST(ConnectionPileTest, SlotsAreReusedAndIdsNeverZeroNorRepeatedSoon)
{
    ConnectionPile pile;
    Connection* kept = pile.create();
    std::set<int32_t> seen;
    for (int i = 0; i < 10000; ++i) {
        Connection* c = pile.create();
        ASSERT_NE(c, nullptr);
        ASSERT_NE(c->id(), 0);
        ASSERT_GT(c->id(), 0);
        seen.insert(c->id());
        ASSERT_EQ(pile.find(c->id()), c);
        ASSERT_EQ(pile.remove(c->id()), 0);
    }
    EXPECT_EQ(seen.size(), 10000u);
    EXPECT_LE(pile.slots(), 1 + (int)ConnectionPile::kFreeBeforeReuse + 1);
    EXPECT_EQ(pile.find(kept->id()), kept);
    EXPECT_EQ(pile.count(), 1);

    // The pile grows like the session pile.
    for (int i = 0; i < 50; ++i)
        pile.create();
    EXPECT_EQ(pile.count(), 51);
    EXPECT_EQ(pile.capacity(), 569);
}

}  // namespace
