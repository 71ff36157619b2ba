// The stack decoder's vocabulary list.
#include "dc_vocab_list.h"

#include <cstring>

#include "dc_vocab.h"
#include "logger_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {}  // namespace

// Keeps the vocabularies in numbered slots and owns them from Add until Drop or the destructor. A
// dropped slot stays empty for Add to fill again, so the numbers of the others remain valid and
// readers must skip null slots. Find and Next share one cursor; since SetState searches through
// Find, it moves the cursor of a walk under way. SetState switches a vocabulary on or off, and
// Enabled lists those that TakesPart accepts.
DC_Vocab_List::DC_Vocab_List() : count(0), cursor(-1), enable_counter(0), cloud(nullptr) {}

DC_Vocab_List::~DC_Vocab_List()
{
    for (size_t i = 0; i < slots.size(); ++i) {
        DC_Vocab* v = slots[i];
        slots[i] = nullptr;
        delete v;
    }
    count = 0;
    enable_counter = 0;
}

int DC_Vocab_List::Add(DC_Vocab* v, int key)
{
    size_t i = 0;
    while (i < slots.size() && slots[i])
        ++i;
    if (i == slots.size()) slots.push_back(nullptr);
    slots[i] = v;
    v->number = int16_t(i);
    v->key = key;
    ++count;
    return int(i);
}

DC_Vocab* DC_Vocab_List::Get(int n) const
{
    if (n < 0 || size_t(n) >= slots.size()) return nullptr;
    return slots[size_t(n)];
}

const char* DC_Vocab_List::GetSpelling(int vocab, int word) const
{
    DC_Vocab const* v = Get(vocab);
    return v ? v->Spelling(word) : "<undefined>";
}

bool DC_Vocab_List::Matches(DC_Vocab const& v, int key)
{
    // A global vocabulary matches any key; otherwise the owner's key decides, and a null owner
    // means the vocabulary itself.
    if (v.flags & kVocabGlobal) return true;
    DC_Vocab const* owner = v.owner ? v.owner : &v;
    return owner->key == key;
}

DC_Vocab* DC_Vocab_List::Find(const char* name, int key, int next)
{
    if (!name || !*name) return nullptr;
    // A failed search leaves the cursor where it was, unlike Next, which parks it past the last
    // slot.
    size_t i = next ? size_t(cursor + 1) : 0;
    for (; i < slots.size(); ++i) {
        DC_Vocab* v = slots[i];
        if (!v) continue;
        const char* own = v->name ? v->name : "";
        if (std::strcmp(own, name) == 0 && Matches(*v, key)) {
            cursor = int(i);
            return v;
        }
    }
    return nullptr;
}

int DC_Vocab_List::Next(int key)
{
    for (size_t i = size_t(cursor + 1); i < slots.size(); ++i) {
        cursor = int(i);
        if (slots[i] && (key == 0 || Matches(*slots[i], key))) return int(i);
    }
    cursor = int(slots.size());
    return -1;
}

int DC_Vocab_List::SetState(const char* name, int key, short w)
{
    DC_Vocab* v = Find(name, key, 0);
    if (!v) return -1;
    // A switch from off to on can raise the count. The state is set for a trial and put back,
    // because an owner also brings in its non-grammar dependants, which TakesPart then counts.
    if (w != 0 && v->state == 0) {
        // The iteration takes part with at most kMaxTakingPart vocabularies.
        int const before = v->state;
        v->state = 1;
        int taking = 0;
        int kinds = 0;
        for (DC_Vocab* u : slots)
            if (u && TakesPart(*u, kinds)) ++taking;
        v->state = before;
        if (taking > kMaxTakingPart) {
            KADO_TRACEF(Log(), ERROR, "More than %d vocabularies enabled; '%s' is not enabled.",
                        kMaxTakingPart, ShownText(name).c_str());
            return -1;
        }
    }
    int const d = w == 0 ? 0 : ++enable_counter;
    if (!(v->flags & kVocabGlobal)) {
        v->SetState(d, 0, w);
        return 0;
    }
    v->SetState(d, key, -1);
    return (w <= 0 || w == 100) ? 0 : 1;
}

void DC_Vocab_List::Drop(int n)
{
    DC_Vocab* v = Get(n);
    if (!v) return;
    // No vocabulary keeps an owner that is gone.
    for (DC_Vocab* u : slots)
        if (u && u != v && u->owner == v) u->owner = u;
    slots[size_t(n)] = nullptr;
    --count;
    delete v;
}

// kinds gathers bits, and a rejected vocabulary adds none. A grammar needs its own state; the
// others also follow their owner's. A grammar without word flags reads as 0 and so sets 0x8000
// along with 4.
bool DC_Vocab_List::TakesPart(DC_Vocab const& v, int& kinds)
{
    DC_Vocab const* owner = v.owner ? v.owner : &v;
    bool const enabled = v.state != 0 || (owner->state != 0 && !(v.flags & kVocabGrammar));
    if (!enabled || v.lexeme_count < 1) return false;
    if (v.flags & kVocabStatic) kinds |= v.flags & 0x41;
    if (v.flags & kVocabSilence) kinds |= 2;
    if (v.flags & kVocabGrammar) {
        kinds |= 4;
        int32_t const first = (v.word_flags && v.flag_count > 0) ? v.word_flags[0] : 0;
        if (!(first & kWordMumble)) kinds |= 0x8000;
    }
    return true;
}

int DC_Vocab_List::Enabled(int* count_out, int* numbers) const
{
    if (!count_out) return 0;
    int n = 0;
    int kinds = 0;
    // numbers needs room for kMaxTakingPart entries; the walk stops there.
    for (size_t i = 0; i < slots.size() && n < kMaxTakingPart; ++i)
        if (slots[i] && TakesPart(*slots[i], kinds)) numbers[n++] = int(i);
    *count_out = n;
    return kinds;
}

}  // namespace Kado
