// The session pile and the connection pile.
#include "session_pile.h"

#include <cstring>

namespace {

// Both piles start with room for 50 and grow by 512.
const int kFirstRoom = 50;
const int kGrowth = 512;

// Null equals nothing, not even another null, so a session whose names or language are still unset
// never matches a lookup.
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A user id; a session without one has the user without a name.
const char* userOf(const Session* session) { return session->userid ? session->userid : ""; }

// Index of a pointer in a pile, or -1.
template <typename T>
int indexOf(const growable_array<T*>& items, const T* item)
{
    // Only addresses are compared and the item is never dereferenced, so a null or unpiled pointer
    // can be looked up and gives -1.
    for (int i = 0; i < items.count; ++i)
        if (items.items[i] == item) return i;
    return -1;
}

// Takes entry i out; the last entry moves into its place.
template <typename T>
void takeOut(growable_array<T*>& items, int i)
{
    // For the last entry this is a self-assignment. With entries A, B, C, taking out index 0
    // leaves C, B, so a loop that removes while it walks upwards must look at index i again.
    items.items[i] = items.items[items.count - 1];
    --items.count;
}

}  // namespace

// Built in this order and destroyed the other way round: connections first.
SessionPile sessionPile;
ConnectionPile connectionPile;

// --- sessions ---------------------------------------------------------------

SessionPile::SessionPile() : items_(kGrowth) { items_.reserve(kFirstRoom); }

SessionPile::~SessionPile()
{
    bool current = false;
    for (int i = 0; i < items_.count; ++i) {
        // The comparison comes before the delete, while the pointer is still valid. A current
        // session that is not in the pile leaves sessionState as it is.
        if (items_.items[i] == sessionState) current = true;
        delete items_.items[i];
    }
    items_.count = 0;
    if (current) sessionState = nullptr;
}

Session* SessionPile::get(int i) const
{
    if (i < 0 || i >= items_.count) return nullptr;
    return items_.items[i];
}

Session* SessionPile::get(const char* task, const char* user, const char* enrollment)
{
    for (int i = 0; i < items_.count; ++i) {
        Session* s = items_.items[i];
        if (same(s->taskid, task) && same(s->userid, user) && same(s->enrollid, enrollment))
            return s;
    }
    // The new session's names are null until Define_Session stores them, so until then a second
    // call with the same triple does not find it and appends another. A null argument likewise
    // gives a new session each time.
    Session* created = new Session;
    items_.append(created);
    return created;
}

Session* SessionPile::find(const char* language) const
{
    Session* current = getGlobalSession();
    // An unpiled current session is not returned here, yet its user still steers the next pass.
    if (current && indexOf(items_, static_cast<const Session*>(current)) >= 0 &&
        same(current->language, language))
        return current;
    // The current user's own open session of the language comes before
    // another user's.
    if (current)
        for (int i = 0; i < items_.count; ++i) {
            const Session* s = items_.items[i];
            if (same(s->language, language) && !s->decoder_closed && sessionsOfOneUser(s, current))
                return items_.items[i];
        }
    for (int i = 0; i < items_.count; ++i)
        if (same(items_.items[i]->language, language) && !items_.items[i]->decoder_closed)
            return items_.items[i];
    // From here on closed sessions are accepted too, so an open session of another user wins over
    // a closed one of the current user.
    for (int i = 0; i < items_.count; ++i)
        if (same(items_.items[i]->language, language)) return items_.items[i];
    for (int i = 0; i < items_.count; ++i)
        if (same(items_.items[i]->language, "")) return items_.items[i];
    return nullptr;
}

void SessionPile::pile(Session* session)
{
    if (session == nullptr || indexOf(items_, session) >= 0) return;
    items_.append(session);
}

int SessionPile::remove(Session* session)
{
    int i = indexOf(items_, session);
    if (i < 0) return items_.count;
    delete session;
    takeOut(items_, i);
    return 0;
}

// A null session matches nobody, but a null userid and an empty one count as the same user.
bool sessionsOfOneUser(const Session* a, const Session* b)
{
    if (!a || !b) return false;
    return std::strcmp(userOf(a), userOf(b)) == 0;
}

// --- connections ------------------------------------------------------------

ConnectionPile::ConnectionPile() : items_(kGrowth) { items_.reserve(kFirstRoom); }

ConnectionPile::~ConnectionPile()
{
    for (int i = 0; i < items_.count; ++i)
        delete items_.items[i];
    items_.count = 0;
}

Connection* ConnectionPile::create()
{
    int slot;
    // Freed slots are taken oldest first. With fewer than 64 free the table grows instead, and
    // once it has reached kMaxSlots even a short free list is used.
    if (free_.size() >= kFreeBeforeReuse) {
        slot = free_.front();
        free_.pop_front();
    } else if (slots_.size() < (size_t)kMaxSlots) {
        slot = (int)slots_.size();
        slots_.emplace_back();
    } else if (!free_.empty()) {
        slot = free_.front();
        free_.pop_front();
    } else {
        return nullptr;
    }
    Connection* connection = new Connection;
    Slot& entry = slots_[(size_t)slot];
    entry.connection = connection;
    // Slot 4 in generation 3 gives (3 << 20) | 5 = 3145733. Adding 1 to the slot keeps the low
    // bits from being 0, and a generation below 2048 keeps the sign bit clear.
    connection->id_ = (int32_t)((entry.generation << kSlotBits) | (uint32_t)(slot + 1));
    items_.append(connection);
    return connection;
}

Connection* ConnectionPile::find(int32_t id) const
{
    if (id <= 0) return nullptr;
    uint32_t bits = (uint32_t)id;
    // Low bits of 0, as in id 1048576, wrap to the largest uint32_t here and fail the range check
    // below.
    uint32_t slot = (bits & (uint32_t)kMaxSlots) - 1;
    uint32_t generation = bits >> kSlotBits;
    if (slot >= slots_.size()) return nullptr;
    const Slot& entry = slots_[slot];
    // The generation test refuses an old id after its slot has gone to a new connection; the null
    // test refuses ids of a slot that is free.
    if (entry.connection == nullptr || entry.generation != generation) return nullptr;
    return entry.connection;
}

void ConnectionPile::release(Connection* connection)
{
    int slot = (int)(((uint32_t)connection->id_ & (uint32_t)kMaxSlots) - 1);
    Slot& entry = slots_[(size_t)slot];
    entry.connection = nullptr;
    // Changing the generation makes the id just released stale at once. It wraps from 2047 to 0,
    // so a slot repeats an id only after 2048 releases.
    entry.generation = (entry.generation + 1) % kGenerations;
    connection->id_ = 0;
    free_.push_back(slot);
}

int ConnectionPile::remove(Connection* connection)
{
    int i = indexOf(items_, connection);
    // An unpiled connection has id 0, from which release would compute slot -1, so it must be
    // turned away here.
    if (i < 0) return items_.count;
    // This must precede the delete, since release reads the slot from the connection's id.
    release(connection);
    delete connection;
    takeOut(items_, i);
    return 0;
}

int ConnectionPile::remove(int32_t id)
{
    Connection* connection = find(id);
    if (connection == nullptr) return items_.count;
    return remove(connection);
}

// --- the process-wide piles -------------------------------------------------

Session* getSession(int i) { return sessionPile.get(i); }

Session* getSession(const char* task, const char* user, const char* enrollment)
{
    return sessionPile.get(task, user, enrollment);
}

// The result may belong to another user; sessionsOfOneUser tells.
Session* findSession(const char* language) { return sessionPile.find(language); }

void pileSession(Session* session) { sessionPile.pile(session); }

int deleteSession(Session* session) { return sessionPile.remove(session); }

// The result is null when no slot is left.
Connection* getConnection() { return connectionPile.create(); }

Connection* findConnection(int32_t id) { return connectionPile.find(id); }

int deleteConnection(Connection* connection) { return connectionPile.remove(connection); }

int deleteConnection(int32_t id) { return connectionPile.remove(id); }
