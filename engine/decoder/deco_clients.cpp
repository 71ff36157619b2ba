/*
 * Keeps the table of connected client sessions and works out from it whether the engine may go on
 * or must wait. AppId reads a client's key from a request id; Add enters the key, Run and Stop
 * clear and set its halted mark, and Drop frees the entry for reuse. After such a change go is set
 * to 1 and goRule clears it again if a client still holds the engine back. Enable moves the focus,
 * restoring the client's saved vocabulary states or saving the live ones. Add, Is_Active and the
 * Iterate/Next walk share one cursor, which decides whose state SetVocState writes.
 */
#include "deco_clients.h"

#include <cstdio>
#include <cstring>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "deco_log.h"
#include "deco_ses.h"
#include "session_log.h"
#include "spchacom.h"

DC_Clients Clients;

namespace {

const char kMsgLimit[] = "DRQAE0035W: %s %s: Exceeded limit of %d clients.";
const char kMsgExists[] = "DRQAE0036W: %s %s: Attempt to add existing client 0x%x rejected.";

const char* goText(int go) { return go ? "GO" : "STOP"; }

void kickEngine()
{
    // The middle field of this id is 0, the key that names no client.
    if (DC_Dir) DC_Dir->Recognize_Word("*~0~0");
}

}  // namespace

DC_Clients::~DC_Clients() { freeStates(); }

void DC_Clients::freeStates()
{
    // Goes through the whole array, not just the first count entries, and leaves null pointers, so
    // it can run again in the destructor after DropAll.
    for (Entry& entry : entries) {
        delete[] entry.states;
        entry.states = nullptr;
    }
}

DC_Clients::Entry* DC_Clients::find(int key)
{
    if (key == 0) return nullptr;  // 0 marks the free entries
    for (int i = 0; i < count; ++i)
        if (entries[i].key == key) return &entries[i];
    return nullptr;
}

void DC_Clients::goRule()
{
    // Can only clear go, so callers set it to 1 first. One halted client whose flags reach the
    // threshold is enough to stop the engine, however many others are running.
    for (int i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        if (entry.key != 0 && entry.flags >= threshold && entry.halted) go = 0;
    }
}

int DC_Clients::Add(int key, int value)
{
    deco_header(LOG_ENG, 1, "Add a session");
    // A request id without an application id names no client.
    if (key == 0) return SM_RC_BAD_CLIENT;
    if (find(key)) {
        LoggerP->Message(34, kMsgExists, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                         LOG_ARG_TEXT, "DC_Clients::Add", LOG_ARG_INT, key, 0);
        deco_log(LOG_ENG, 1, "    %-24s %s 0x%x, %s.\n", "DC_Clients::Add: Error!",
                 "Failed to add session", key, "already exits");
        return SM_RC_BAD_CLIENT;
    }
    // The first freed entry is reused; index stays at count when there is none, and then equals
    // the limit when the table is full.
    int index = count;
    for (int i = 0; i < count; ++i)
        if (entries[i].key == 0) {
            index = i;
            break;
        }
    if (index >= DC_CLIENT_LIMIT) {
        LoggerP->Message(33, kMsgLimit, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                         LOG_ARG_TEXT, "DC_Clients::Add", LOG_ARG_INT, DC_CLIENT_LIMIT, 0);
        deco_log(LOG_ENG, 1, "    %-24s %s 0x%x, %s.\n", "DC_Clients::Add: Error!",
                 "Failed to add session", key, "too many clients");
        return SM_RC_BAD_CLIENT;
    }
    // Fixed when the first client comes and kept until DropAll, so the state arrays of all clients
    // have the same length.
    if (columns < 0) columns = Vocab_List.vocab_count;
    Entry& entry = entries[index];
    // A reused entry keeps its old array, which still has the right length because columns has not
    // changed since.
    if (index == count) {
        ++count;
        delete[] entry.states;
        entry.states = columns > 0 ? new int32_t[columns] : nullptr;
    }
    entry.key = key;
    entry.flags = 0;
    // A new client counts as halted until Run is called for it. go is not worked out again here.
    entry.halted = 1;
    entry.global_count = 0;
    // The zeros mean that the client's first focus switches off the vocabularies it may see,
    // unless SetVocState has recorded other states by then.
    if (entry.states)
        for (int i = 0; i < columns; ++i)
            entry.states[i] = 0;
    // Lets SetVocState calls that follow fill in the new client's states.
    cursor = index;
    // Should this client be dropped and its key asked for later, Is_Active will warn again.
    if (key == last_unknown) last_unknown = 0;
    if (value != 0) {
        registered_client = key;
        registered_value = value;
    }
    deco_log(LOG_ENG, 1, "    Added session 0x%x\n", key);
    return 0;
}

int DC_Clients::Drop(int key)
{
    deco_header(LOG_ENG, 1, "Drop a session");
    int was = go;
    go = 1;
    bool found = false;
    for (int i = 0; i < count; ++i) {
        Entry& entry = entries[i];
        if (!found && key != 0 && entry.key == key) {
            // The entry stays in place with its state array, and count does not shrink, so loops
            // over the table must skip key 0.
            entry.key = 0;
            entry.flags = 0;
            found = true;
            deco_log(LOG_ENG, 1, "    Removed session 0x%x ... ", key);
        }
    }
    goRule();
    if (found) deco_log(LOG_ENG, 1, "%s\n", goText(go));
    // Wakes the engine only if this client was what held it back: go went from 0 to 1.
    if (was == 0 && go == 1) {
        deco_log(LOG_ENG, 1, "\tKicking engine with fake reco-next msg\n");
        kickEngine();
    }
    return found ? 0 : SM_RC_BAD_CLIENT;
}

void DC_Clients::DropAll()
{
    deco_header(LOG_ENG, 1, "Drop all sessions");
    // Drop leaves count and the positions alone, so the loop can go on while entries are removed.
    for (int i = 0; i < count; ++i)
        if (entries[i].key != 0) Drop(entries[i].key);
    freeStates();
    // Makes the next Add take the number of vocabularies afresh; the arrays of the old length must
    // be gone by then.
    columns = -1;
    count = 0;
}

int DC_Clients::Enable(int key, int level)
{
    if (key == 0) return SM_RC_BAD_CLIENT;
    deco_header(LOG_ENG, 1, "Enable/Disable a session");
    // The threshold holds for all clients, and it changes even if the key is not found. A level
    // above 3 uses entry 1; a negative level leaves the threshold alone.
    if (level >= 0) threshold = thresholds[level > 3 ? 1 : level];
    go = 1;
    bool found = false;
    for (int i = 0; i < count; ++i) {
        Entry& entry = entries[i];
        if (key == 0 || entry.key != key) continue;
        found = true;
        // The focus flag makes a repeated call harmless: a second disable would otherwise
        // overwrite the saved states with whatever is live by then. Another client's live states
        // are not saved here, so that client has to be disabled first.
        if (level >= 0 && !(entry.flags & DC_CLIENT_FOCUSED)) {
            Restore(entry.states, key);
            Vocab_List.Enabled(nullptr, nullptr);
            entry.flags |= DC_CLIENT_FOCUSED;
        } else if (level < 0 && (entry.flags & DC_CLIENT_FOCUSED)) {
            Save(entry.states);
            entry.flags &= ~DC_CLIENT_FOCUSED;
        }
        // A level of -1 just takes the focus away; -2 and below also mark the navigator. The mark
        // stays until the entry is dropped.
        if (level < -1) entry.flags |= DC_CLIENT_NAVIGATOR;
        if (LoggerP->IsOn(LOG_WSI, 2)) {
            deco_log(LOG_WSI, 2, "\tClient 0x%x - %s%s", key,
                     (entry.flags & DC_CLIENT_FOCUSED) ? "Focussed " : "",
                     (entry.flags & DC_CLIENT_NAVIGATOR) ? "Navigator " : "");
            if (level >= 0) deco_log(LOG_WSI, 2, " - excludes %d", level);
        }
    }
    goRule();
    deco_log(LOG_ENG, 1, " ... %s\n", goText(go));
    return found ? 0 : SM_RC_BAD_CLIENT;
}

int DC_Clients::Run(int key)
{
    deco_log(LOG_ENG, 2, "    Running app 0x%x ... ", key);
    go = 1;
    if (Entry* entry = find(key)) entry->halted = 0;
    goRule();
    deco_log(LOG_ENG, 2, "%s\n", goText(go));
    // May still be 0 after the client's own mark is cleared, when another client is halted.
    return go;
}

int DC_Clients::Stop(int key)
{
    deco_log(LOG_ENG, 2, "    Stopping app 0x%x ... ", key);
    int was = go;
    go = 1;
    if (Entry* entry = find(key)) entry->halted = 1;
    goRule();
    deco_log(LOG_ENG, 2, "%s\n", goText(go));
    // Reports only the change from running to stopped; stopping a second client while the engine
    // already waits gives 0.
    return was == 1 && go == 0 ? 1 : 0;
}

void DC_Clients::Save(int32_t* states)
{
    if (states) {
        for (int i = 0; i < columns; ++i) {
            // A slot freed since the first client came holds no
            // vocabulary: its state is 0.
            DC_Vocab* vocab = Vocab_List.Get(i);
            states[i] = vocab ? vocab->enable_state : 0;
            deco_log(LOG_ENG, 3, "V%d: saved %d\n", i, states[i]);
        }
    }
    deco_log(LOG_ENG, 2, "    Saved state of %d statics\n", columns);
}

void DC_Clients::Restore(int32_t* states, int key)
{
    if (states) {
        for (int i = 0; i < columns; ++i) {
            DC_Vocab* vocab = Vocab_List.Get(i);
            // Another client's own vocabulary is not this client's to
            // take: it keeps its owner and its state.
            if (vocab && !DC_Vocab_List::VisibleTo(vocab, key)) continue;
            if (vocab) {
                // A global vocabulary that the restored state switches on
                // or off moves the client's count, as enabling or
                // disabling it would.
                const bool was = vocab->enable_state > 0;
                vocab->SetState(states[i], key, -1);
                if ((vocab->vocab_flags & DC_VOCAB_GLOBAL) && was != (vocab->enable_state > 0))
                    UpdateGlobals(key, was ? 0 : 1);
                deco_log(LOG_ENG, 3, "App 0x%x V%d: restored %d\n", key, i, states[i]);
            } else {
                deco_log(LOG_VOC, 1, "    %-24s %s %d %s.\n", "DC_Clients::Restore: Warning!",
                         "HUH? vocab V", i + 1, "has gone?");
            }
        }
    }
    deco_log(LOG_ENG, 2, "    Restored state of %d statics\n", columns);
}

void DC_Clients::UpdateGlobals(int key, int enabled)
{
    Entry* entry = find(key);
    if (!entry) return;
    entry->global_count += enabled ? 1 : -1;
    // The engine is woken only when the flag really changes: a count going from 0 to 1 sets it,
    // from 1 to 2 changes nothing.
    int16_t before = entry->flags;
    if (entry->global_count > 0)
        entry->flags |= DC_CLIENT_GLOBALS;
    else
        entry->flags &= ~DC_CLIENT_GLOBALS;
    if (entry->halted && entry->flags != before) {
        deco_log(LOG_ENG, 1, "Update_Globals - Kick engine with fake reco-next msg\n");
        kickEngine();
    }
}

int DC_Clients::Is_Active(int key)
{
    for (int i = 0; i < count; ++i) {
        if (key == 0 || entries[i].key != key) continue;
        // Moves the shared cursor, so a call between two Next calls would upset the walk. The
        // result is 1 for a focused client, -1 for one whose flags merely reach the threshold,
        // else 0.
        cursor = i;
        if (entries[i].flags & DC_CLIENT_FOCUSED) return 1;
        return entries[i].flags >= threshold ? -1 : 0;
    }
    // Repeated questions about the same unknown key are logged once, until another unknown key
    // comes or the client is added.
    if (key != last_unknown) {
        last_unknown = key;
        deco_header(LOG_ENG, 1, "DC_Clients::Is_Active");
        if (LoggerP->IsOn(LOG_WSI, 1)) {
            LoggerP->Lock();
            deco_log(LOG_WSI, 1, "    %-24s %s 0x%x %s %d %s.\n", "DC_Clients::Is_Active: Warning!",
                     "Client", key, "not one of the", count, "connected:");
            for (int i = 0; i < count; ++i)
                deco_log(LOG_WSI, 1, " 0x%x", entries[i].key);
            deco_log(LOG_WSI, 1, "\n");
            LoggerP->Unlock();
        }
    }
    return 0;
}

int DC_Clients::Iterate()
{
    cursor = -1;
    // Includes freed entries, so Next may hand out fewer keys than this.
    return count;
}

int DC_Clients::Next(int* above)
{
    while (++cursor < count) {
        const Entry& entry = entries[cursor];
        if (entry.key != 0 && entry.flags >= threshold) {
            if (above) *above = entry.flags > threshold ? 1 : 0;
            return entry.key;
        }
    }
    // Parks the cursor past the end, where SetVocState ignores it and a further Next gives 0
    // again.
    cursor = count;
    return 0;
}

void DC_Clients::SetVocState(int column, int state)
{
    if (cursor < 0 || cursor >= count || column < 0 || column >= columns) return;
    if (entries[cursor].states) entries[cursor].states[column] = state;
}

char* DC_Clients::SessId(int key)
{
    // The text lives in a member buffer that the next call overwrites. Key 0x1a2b gives
    // "-1~1a2b~0", from which AppId reads the same key back.
    std::snprintf(sess_id, sizeof(sess_id), "-1~%x~0", static_cast<unsigned>(key));
    return sess_id;
}

int DC_Clients::AppId(const char* request_id)
{
    if (!request_id) return 0;
    const char* field = std::strchr(request_id, '~');
    if (!field) return 0;
    ++field;
    uint32_t value = 0;
    int digits = 0;
    // Reads up to nine digits, so that a field too wide is noticed rather than cut to eight.
    // "7~1A2b~0" builds 0x1, 0x1a, 0x1a2, 0x1a2b and stops at the second "~" with four digits.
    for (; digits <= 8; ++digits) {
        char c = field[digits];
        int nibble;
        if (c >= '0' && c <= '9')
            nibble = c - '0';
        else if (c >= 'a' && c <= 'f')
            nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            nibble = c - 'A' + 10;
        else
            break;
        value = value << 4 | static_cast<uint32_t>(nibble);
    }
    // No hexadecimal field, or one wider than an application id.
    if (digits == 0 || digits > 8) return 0;
    return static_cast<int>(value);
}
