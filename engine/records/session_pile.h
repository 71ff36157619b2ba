// The session pile and the connection pile.
//
// Two process-wide piles own the server's sessions and connections.  The
// session pile holds one Session per triple of task, user and enrollment
// that a request asked for; the set requests walk it by index, the
// initialisation requests look sessions up by their triple, and a defined
// grammar finds its session by language.  The connection pile holds the
// Connection of every attached client.  Entries keep the order of creation,
// except that a deletion moves the last entry into the freed place.  The
// initial session of start-up is not piled.
//
// A connection is named to its client by an id, never by its address: a
// non-zero int32 made of a slot of the pile's id table and the slot's
// generation.  findConnection resolves an id to its live Connection, and an
// id whose connection is gone, or that the pile never gave, to none.
#ifndef KADO_ENGINE_SESSION_PILE_H
#define KADO_ENGINE_SESSION_PILE_H

#include <cstdint>
#include <deque>
#include <vector>

#include "growable_array.h"
#include "session.h"

class SessionPile {
public:
    SessionPile();
    // Destroys the sessions in index order; sessionState becomes null when
    // it was one of them.
    ~SessionPile();
    SessionPile(const SessionPile&) = delete;
    SessionPile& operator=(const SessionPile&) = delete;

    // The session at index i; null outside the pile.
    Session* get(int i) const;
    // The first session whose taskid, userid and enrollid equal the three
    // names (exactly; a null name or null member never equals), else a new
    // undefined session appended to the pile.
    Session* get(const char* task, const char* user, const char* enrollment);
    // The session of a language: the current session when it is of that
    // language, else the first open one of the language that belongs to the
    // current session's user, else the first of the language whose decoder
    // session is open, else the first of the language, else the first whose language
    // is empty, else null.  A session of the language that ended or never
    // opened (its client refused or gone) stays piled and must not take a
    // grammar from the session recognising now.
    Session* find(const char* language) const;
    // Appends a session unless it is piled already (the pile owns it then).
    void pile(Session* session);
    // Destroys a piled session and removes it: 0.  A session that is not
    // piled is left alone: the number of entries.
    int remove(Session* session);

    int count() const { return items_.count; }
    int capacity() const { return items_.capacity; }

private:
    growable_array<Session*> items_;
};

class ConnectionPile {
public:
    ConnectionPile();
    // Destroys the connections in index order.
    ~ConnectionPile();
    ConnectionPile(const ConnectionPile&) = delete;
    ConnectionPile& operator=(const ConnectionPile&) = delete;

    // A new Connection appended to the pile, its id set; null only when the
    // id table is full (kMaxSlots live connections).
    Connection* create();
    // The live connection of an id; null for any other id.
    Connection* find(int32_t id) const;
    // As SessionPile::remove.
    int remove(Connection* connection);
    // Removes the connection of the id; a stale or unknown id changes
    // nothing (the number of entries).
    int remove(int32_t id);

    int count() const { return items_.count; }
    int capacity() const { return items_.capacity; }
    // Slots of the id table (live and free).
    int slots() const { return (int)slots_.size(); }

    // An id holds the slot + 1 in its low kSlotBits bits and the slot's
    // generation above them; it is positive and never 0.
    static const int kSlotBits = 20;
    static const int kMaxSlots = (1 << kSlotBits) - 1;
    static const uint32_t kGenerations = 1u << (31 - kSlotBits);
    // A freed slot is given out again only once this many are free, so an
    // id comes back only after many connections.
    static const size_t kFreeBeforeReuse = 64;

private:
    struct Slot {
        Connection* connection = nullptr;
        uint32_t generation = 0;
    };
    void release(Connection* connection);

    growable_array<Connection*> items_;
    std::vector<Slot> slots_;
    std::deque<int> free_;
};

// The process-wide piles (the session pile is built first and destroyed
// last).
extern SessionPile sessionPile;
extern ConnectionPile connectionPile;

// Whether two sessions belong to one user (a session without a user id
// belongs to the user without a name).  A client moves to the session of a
// grammar's language only within its own user: another user's session
// holds that user's records, save flags and directories.
bool sessionsOfOneUser(const Session* a, const Session* b);

// The free functions of the piles, on the process-wide ones.
Session* getSession(int i);
Session* getSession(const char* task, const char* user, const char* enrollment);
Session* findSession(const char* language);
void pileSession(Session* session);
int deleteSession(Session* session);
Connection* getConnection();
Connection* findConnection(int32_t id);
int deleteConnection(Connection* connection);
int deleteConnection(int32_t id);

#endif
