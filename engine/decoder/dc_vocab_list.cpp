// The register of the server's vocabularies.
#include "dc_vocab_list.h"

#include <cstring>

#include "dc_vocab.h"
#include "deco_clients.h"
#include "deco_log.h"
#include "session.h"
#include "wordlst.h"

// Keeps the process-wide table of vocabularies, where a slot's index is the number clients use.
// Add fills a slot and Drop empties it without shifting the others, so numbers held elsewhere stay
// valid. Find and Next share list_cursor, so a Find in the middle of a Next walk moves the walk.
// SetState stamps a vocabulary with a rising sequence number, and Enabled later reads those stamps
// to pick the reference prototype count and to collect what takes part in recognition. Visibility
// is decided through the parent record's owner, so parent_vocab has to be set before these walks
// reach a record that is not Permanent.
DC_Vocab_List Vocab_List;

namespace {

const char kMsgAccess[] = "DRQAE0186W: %s %s: Failed to access vocabulary %d.";
const char kMsgDestinationNumber[] = "DRQAE0187W: %s %s: Invalid destination vocabulary number %d.";
const char kMsgDestination[] = "DRQAE0188W: %s %s: Invalid destination vocabulary %d.";
const char kMsgDoCare[] = "DRQAE0189W: %s %s: Have enabled a different do-care vocabulary V%d";

// The arguments go out as type and value pairs ended by 0, in the order of the format's fields:
// log id, routine, number. A format used here needs exactly those three.
void message(int number, const char* text, const char* routine, int value)
{
    LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(sessionState), LOG_ARG_TEXT,
                     routine, LOG_ARG_INT, value, 0);
}

// An unnamed vocabulary compares as the empty string. Find turns empty names away first, so it
// never returns an unnamed one.
bool named(const DC_Vocab* vocab, const char* name)
{
    return std::strcmp(vocab->vocab_name ? vocab->vocab_name : "", name) == 0;
}

int ownerOf(const DC_Vocab* vocab) { return vocab->parent_vocab->owner_client; }

}  // namespace

DC_Vocab_List::~DC_Vocab_List() { Cleanup(); }

// The Permanent test comes first, so the parent is not read for such a vocabulary.
bool DC_Vocab_List::VisibleTo(const DC_Vocab* vocab, int client)
{
    return (vocab->vocab_flags & DC_VOCAB_PERMANENT) || ownerOf(vocab) == client;
}

DC_Vocab* DC_Vocab_List::Get(int n)
{
    if (n < 0 || n >= static_cast<int>(slots.size())) return nullptr;
    return slots[static_cast<size_t>(n)];
}

// The cursor is advanced before the test, so -1 starts at slot 0. At the end it rests at the slot
// count, and further calls keep answering -1 until it is reset or slots are added.
int DC_Vocab_List::Next(int client)
{
    int size = static_cast<int>(slots.size());
    if (list_cursor < -1) list_cursor = -1;
    while (++list_cursor < size) {
        DC_Vocab* vocab = slots[static_cast<size_t>(list_cursor)];
        if (vocab && (client == 0 || VisibleTo(vocab, client))) return list_cursor;
    }
    list_cursor = size;
    return -1;
}

// A miss leaves list_cursor where it was; only a hit moves it, which is what lets a call with next
// set resume behind the last match.
DC_Vocab* DC_Vocab_List::Find(const char* name, int client, int next)
{
    if (!name || !*name) return nullptr;
    int size = static_cast<int>(slots.size());
    int start = next ? list_cursor + 1 : 0;
    if (start < 0) start = 0;
    for (int n = start; n < size; ++n) {
        DC_Vocab* vocab = slots[static_cast<size_t>(n)];
        if (vocab && named(vocab, name) && VisibleTo(vocab, client)) {
            list_cursor = n;
            return vocab;
        }
    }
    return nullptr;
}

// With slots {A, null, B} the new record gets number 1; the table grows only when no slot is free.
int DC_Vocab_List::Add(DC_Vocab* vocab, int client)
{
    size_t n = 0;
    while (n < slots.size() && slots[n])
        ++n;
    if (n == slots.size()) slots.push_back(nullptr);
    slots[n] = vocab;
    vocab->vocab_number = static_cast<int>(n);
    vocab->owner_client = client;
    ++vocab_count;
    return static_cast<int>(n);
}

void DC_Vocab_List::Drop(int n)
{
    DC_Vocab* vocab = Get(n);
    if (!vocab) return;
    // The owner is read through the record, so the clients must be told before the delete below.
    if ((vocab->vocab_flags & DC_VOCAB_GLOBAL) && vocab->enable_state != 0)
        Clients.UpdateGlobals(ownerOf(vocab), 0);
    delete vocab;
    slots[static_cast<size_t>(n)] = nullptr;
    --vocab_count;
    Session* session = getGlobalSession();
    // The slot can be reused by Add, so a remembered attention number would otherwise point at an
    // unrelated vocabulary.
    if (session && session->attention_vocab == n) session->attention_vocab = -1;
}

int DC_Vocab_List::SetState(const char* name, int client, short state)
{
    DC_Vocab* vocab = Find(name, client, 0);
    if (!vocab) return -1;
    // Enabling an already enabled vocabulary gives it a new, higher number, which makes it the
    // latest one.
    int seq = state == 0 ? 0 : ++enable_sequence;
    if (vocab->vocab_flags & DC_VOCAB_GLOBAL) {
        // The clients hear only of a change between off and on. Going from 5 to 9 is not reported;
        // 0 to 9 and 9 to 0 are.
        if ((vocab->enable_state <= 0 && seq > 0) || (vocab->enable_state > 0 && seq == 0))
            Clients.UpdateGlobals(client, seq);
    }
    // Owner 0 leaves the recorded owner as it is. A Permanent vocabulary instead passes to the
    // active client that sets it; for a client that is not active, the state is left with Clients
    // under the vocabulary's number.
    if (!(vocab->vocab_flags & DC_VOCAB_PERMANENT)) {
        vocab->SetState(seq, 0, state);
        return 0;
    }
    if (Clients.Is_Active(client) > 0)
        vocab->SetState(seq, client, -1);
    else
        Clients.SetVocState(vocab->vocab_number, seq);
    return state > 0 && state != 100 ? 1 : 0;
}

// Works in two passes over the clients: the first finds the reference prototype count, the second
// filters the vocabularies against it and gathers bits and numbers.
int DC_Vocab_List::Enabled(int* count, int* numbers)
{
    // The reference prototype count of the fixed-prototype vocabularies.
    int reference = -1;
    int best = 0;
    Clients.Iterate();
    for (int client = Clients.Next(nullptr); client != 0; client = Clients.Next(nullptr)) {
        if (Clients.Is_Active(client) < 0) continue;
        for (DC_Vocab* vocab : slots) {
            if (!vocab || ownerOf(vocab) != client) continue;
            // The highest enable number wins, so the latest enabled one sets the reference. Since
            // best starts at 0, a disabled vocabulary cannot.
            if ((vocab->vocab_flags & DC_VOCAB_FIXEDPROT) && vocab->enable_state > best &&
                vocab->baseform_total > 0) {
                best = vocab->enable_state;
                reference = vocab->prototypes;
            }
        }
    }
    if (!count) return 0;

    Session* session = getGlobalSession();
    int attention = session ? session->attention_vocab : -1;
    int bits = 0;
    int kept = 0;
    int viterbi = 0;
    int marks = 0;
    Clients.Iterate();
    int above = 0;
    for (int client = Clients.Next(&above); client != 0; client = Clients.Next(&above)) {
        for (DC_Vocab* vocab : slots) {
            if (!vocab || ownerOf(vocab) != client) continue;
            // A vocabulary also counts as on through its parent, except a grammar, which must be
            // enabled itself.
            bool on = vocab->enable_state != 0 || (vocab->parent_vocab->enable_state != 0 &&
                                                   !(vocab->vocab_flags & DC_VOCAB_GRAMMAR));
            if (!on || (vocab->vocab_flags & DC_VOCAB_NO_WORD_LIST) || vocab->baseform_total <= 0)
                continue;
            // While above is 0, only Global vocabularies of the client are taken.
            if (!above && !(vocab->vocab_flags & DC_VOCAB_GLOBAL)) continue;
            if (vocab->prototypes != reference) {
                if (vocab->vocab_flags & DC_VOCAB_FIXEDPROT) {
                    message(108, kMsgDoCare, "DC_Vocab_List::Enabled", vocab->vocab_number + 1);
                    continue;
                }
                // No session has a baseform transducer to convert with.
                vocab->prototypes = reference;
            }
            // The caller's array needs room for each vocabulary that may be kept; no limit is
            // passed in.
            if (numbers) numbers[kept] = vocab->vocab_number;
            ++kept;
            int flags = vocab->vocab_flags;
            if (flags & DC_VOCAB_DICTATION) {
                bits |= flags & (DC_VOCAB_DICTATION | DC_VOCAB_NOHALT);
                if (vocab->vocab_name && std::strcmp(vocab->vocab_name, "text") == 0) marks |= 2;
            }
            if (flags & DC_VOCAB_COMMAND) bits |= 2;
            if (flags & DC_VOCAB_GRAMMAR) {
                bits |= 4;
                int first =
                    vocab->flagged_total > 0 && vocab->lexeme_flags ? vocab->lexeme_flags[0] : 0;
                if (!(first & 0x20000000)) bits |= 0x8000;
            }
            if (vocab->vocab_number == attention) marks |= 1;
            if (flags & DC_VOCAB_VITERBI) ++viterbi;
        }
    }
    // marks is 3 when both the attention vocabulary and a dictation vocabulary named "text" were
    // kept. The session value then flips between 0 and -1; a positive value is left alone.
    if (session) {
        if (session->attention_optional == 0 && marks != 3)
            session->attention_optional = -1;
        else if (session->attention_optional < 0 && marks == 3)
            session->attention_optional = 0;
    }
    if (viterbi > 0) {
        // Viterbi and other vocabularies cannot run together. With 1 Viterbi among 3 kept, the log
        // shows 1 and 2 and the count becomes 0, though the gathered bits are still returned.
        if (viterbi == kept) {
            bits |= DC_VOCAB_VITERBI;
        } else {
            deco_log(LOG_VOC, 1,
                     "ERROR: Cannot enable %d Viterbi and %d Stack grammars together!\n", viterbi,
                     kept - viterbi);
            kept = 0;
        }
    }
    *count = kept;
    return bits;
}

void DC_Vocab_List::Move(int to, int from)
{
    if (!Get(from)) {
        message(105, kMsgAccess, "DC_Vocab_List::Move", from);
        return;
    }
    if (to < 0 || to >= static_cast<int>(slots.size())) {
        message(106, kMsgDestinationNumber, "DC_Vocab_List::Move", to);
        return;
    }
    // Tested before the occupied check, which would otherwise report a move onto itself as an
    // error.
    if (to == from) return;
    if (slots[static_cast<size_t>(to)]) {
        message(107, kMsgDestination, "DC_Vocab_List::Move", to);
        return;
    }
    slots[static_cast<size_t>(to)] = slots[static_cast<size_t>(from)];
    slots[static_cast<size_t>(from)] = nullptr;
}

void DC_Vocab_List::Cleanup()
{
    // Slots are set to null but not removed, so a second call, as from the destructor, finds
    // nothing left to delete.
    for (DC_Vocab*& vocab : slots) {
        delete vocab;
        vocab = nullptr;
    }
    vocab_count = 0;
    enable_sequence = 0;
    // The current session keeps no topic list of its own here.
}

int DC_Vocab_List::FindWord(const char* name, int client, const char* word, DC_Vocab*& vocab)
{
    vocab = nullptr;
    DC_Vocab* first = nullptr;
    for (DC_Vocab* found = Find(name, client, 0); found; found = Find(name, client, 1)) {
        if (!first) first = found;
        vocab = found;
        if (!found->vocab_word_list || !word) continue;
        Word_ListIterator cursor;
        int index = found->vocab_word_list->Find(cursor, word);
        // A word that is listed but has no live pronunciation does not end the search; the next
        // vocabulary of the same name is tried.
        if (index >= 0 && found->In_Vocab(index)) return index;
    }
    // The loop has left vocab at the last match, so it is put back to the first.
    vocab = first;
    return 0;
}

const char* DC_Vocab_List::GetSpelling(int n, int word)
{
    DC_Vocab* vocab = Get(n);
    return vocab ? vocab->Spelling(word) : "<undefined>";
}
