// The language-model front: definition of the vocabularies' model lists and
// the fetch cycle with its shares and implicit entries.
#include "lm_caller.h"

#include <cmath>
#include <string>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "decoder_params.h"
#include "fsgram.h"
#include "lm_list.h"
#include "logger_kado.h"
#include "score_arithmetic.h"
#include "search_pools.h"
#include "stack_log.h"

namespace Kado {

namespace {

constexpr int kListStep = 500;
constexpr int kInitialImplicits = 500;

// 256 * log10(x) rounded half up, for x > 0.
int32_t DecadeScore(double x) { return int32_t(256.0 * std::log10(x) + 0.5); }

}  // namespace

// Lists and shares are parallel tables indexed by vocabulary number and must keep the same size.
// The floor starts at -1073741824, low enough for any ordinary total to pass.
LM_Caller::LM_Caller(DC_Vocab_List* list, deco_parms_struct* decoParms, reco_parms* recoParms)
    : step(kListStep),
      count(0),
      lists(size_t(kListStep), nullptr),
      shares(size_t(kListStep), 0),
      implicit_count(0),
      implicit_floor(int32_t(0xC0000000u)),
      current_paths(nullptr),
      vocab_list(list),
      deco(decoParms),
      reco(recoParms)
{
    implicit_entries.reserve(size_t(kInitialImplicits));
    for (int i = 0; i < kInitialImplicits; ++i)
        implicit_entries.emplace_back(new implicits());
}

LM_Caller::~LM_Caller()
{
    for (LM_List*& list : lists) {
        if (!list) continue;
        // Lists are counted by their users, so a slot gives up its claim and the list is deleted
        // when the last claim goes.
        if (--list->users <= 0) delete list;
        list = nullptr;
    }
}

// Gives null both for a number out of range and for an empty slot, so callers need a single test.
LM_List* LM_Caller::List(int vocab) const
{
    return vocab >= 0 && vocab < int(lists.size()) ? lists[size_t(vocab)] : nullptr;
}

bool LM_Caller::FreeSlot(int vocab)
{
    // Grows by one step per call. With 500 slots, number 700 extends the tables to 1000 and is
    // accepted, while 1200 extends them too but is still refused.
    if (vocab >= int(lists.size())) {
        lists.resize(lists.size() + size_t(step), nullptr);
        shares.resize(lists.size(), 0);
    }
    return vocab >= 0 && vocab < int(lists.size()) && !lists[size_t(vocab)];
}

// Builds a list of m models from the numbered child sets "0", "1" and so on. Returns 0 on success,
// 2 for a bad or taken slot, 3 for a missing model count or a refused list, 4 for a missing type,
// 5 for a type that cannot be made, or the code of the model's own definition. The list enters its
// slot after all models succeed, so a failure has just the list to delete.
int LM_Caller::Define_Vocab(int vocab, const char* name, int words, ParamSet const& parms,
                            const char* personal)
{
    if (!FreeSlot(vocab)) {
        KADO_TRACEF(Log(), WARNING, "LM_Caller::Define_Vocab: Invalid vocabulary number.");
        return 2;
    }
    int const m = parms.find_int("number_of_language_models", -1);
    if (m == -1) return 3;
    LM_List* list = new LM_List(m, vocab, parms, vocab_list, this, reco);
    // A list whose constructor left no user is one that could not be set up.
    if (list->users == 0) {
        delete list;
        return 3;
    }
    for (int i = 0; i < m; ++i) {
        ParamSet const child(parms, std::to_string(i), false);
        std::string const typeName = child.find_string("lm_type", "");
        LMType type;
        if (typeName.empty()) {
            KADO_TRACEF(Log(), WARNING, "LM_Caller::Define_Vocab, found %d vocabs, expected %d\n",
                        i, m);
            delete list;
            return 4;
        } else if (typeName == "Trigram") {
            type = LM_TYPE_TRIGRAM;
        } else if (typeName == "Cache") {
            type = LM_TYPE_CACHE;
        } else {
            KADO_TRACEF(Log(), WARNING, "Bad value for lm type'%s'.", typeName.c_str());
            delete list;
            return 5;
        }
        // A type the list cannot make ("Cache") fails like a bad value.
        if (list->Create(i, type, 0) != 0) {
            delete list;
            return 5;
        }
        int const r = list->Define(words, child, personal, i);
        if (r != 0) {
            delete list;
            return r;
        }
    }
    (void)name;
    list->InitBaseSum();
    lists[size_t(vocab)] = list;
    ++count;
    return 0;
}

// Defines a vocabulary of a single grammar model. The list is put into its slot before the
// definition runs, so a failure must both delete it and empty the slot, or List() would hand out a
// dead pointer.
int LM_Caller::Define_Vocab(int vocab, const char* /*name*/, int words, FSGram_& grammar,
                            short nSpecial, int* special, const int* slots)
{
    if (!FreeSlot(vocab)) {
        KADO_TRACEF(Log(), WARNING,
                    "LM_Caller::Define_Vocab: Invalid vocabulary number %d specified.", vocab);
        return 2;
    }
    ParamSet const none;
    LM_List* list = new LM_List(1, vocab, none, vocab_list, this, reco);
    lists[size_t(vocab)] = list;
    // The buffer check leaves -1 as the tag count of wide grammars, which become LM_TYPE_FSH;
    // narrow ones, even with no tags, become LM_TYPE_FSG.
    int r = list->Create(0, grammar.tag_count >= 0 ? LM_TYPE_FSG : LM_TYPE_FSH, 0);
    if (r == 0) r = list->Define(words, grammar, nSpecial, special, slots);
    if (r != 0) {
        delete list;
        lists[size_t(vocab)] = nullptr;
        return r;
    }
    ++count;
    return 0;
}

// A zerogram takes neither parameters nor a grammar, so creating it with its flags completes the
// definition.
int LM_Caller::Define_Vocab(int vocab, const char* /*name*/, int /*words*/, int flags)
{
    if (!FreeSlot(vocab)) {
        KADO_TRACEF(Log(), WARNING, "%s: Invalid vocabulary number %d specified.",
                    "LM_Caller::Define_Vocab", vocab);
        return 2;
    }
    ParamSet const none;
    LM_List* list = new LM_List(1, vocab, none, vocab_list, this, reco);
    list->Create(0, LM_TYPE_ZEROGRAM, flags);
    ++count;
    lists[size_t(vocab)] = list;
    return 0;
}

int LM_Caller::Discard_Vocab(int vocab)
{
    LM_List* list = List(vocab);
    if (!list) return 1;
    // The count falls when the list itself goes, whereas the slot is emptied in either case.
    if (--list->users <= 0) {
        delete list;
        --count;
    }
    lists[size_t(vocab)] = nullptr;
    return 0;
}

void LM_Caller::Set_Weight(int vocab, short weight)
{
    if (LM_List* list = List(vocab)) list->weight = weight;
}

void LM_Caller::Set_StateZero(int vocab, int on)
{
    if (LM_List* list = List(vocab)) list->Set_StateZero(on);
}

int LM_Caller::Sent_Bndy(int vocab) const
{
    LM_List* list = List(vocab);
    return list ? list->boundary_word : 0;
}

// With mode >= 0 just that path is fetched into the listed vocabularies, and n, vocabs and the
// shares stay as they were. Otherwise a new cycle starts: old fetch marks and implicit entries are
// dropped, vocabs is cut down to those that took a path, shares are computed from the masses, and
// nested paths are entered as implicit. The paths are kept by pointer for Lookup, so they must
// live until the cycle's lookups are done.
int LM_Caller::Fetch(pathx* paths, int& n, int* vocabs, int mode)
{
    KADO_TRACEF(Log(), DEBUG, "LM_Caller Fetch");
    if (mode >= 0) {
        for (int i = 0; i < n; ++i) {
            LM_List* list = List(vocabs[i]);
            if (list && list->vocab_number == vocabs[i]) list->Fetch(paths, mode, 0);
        }
        return 0;
    }
    // LM_FSG::Fetch takes a cleared mark as the start of a cycle and releases the states it still
    // holds, so this must come before the fetches.
    for (LM_List* list : lists)
        if (list) list->fetched = 0;
    implicit_count = 0;
    implicit_floor = int32_t(0xC0000000u);
    current_paths = paths;

    int64_t sum = 0;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        int const v = vocabs[i];
        LM_List* list = List(v);
        if (!list) continue;
        // A list is fetched under its own number alone, so its mass enters the sum once even if
        // another number leads to the same list.
        if (list->vocab_number == v && list->Fetch(paths, -1, 0) != 0) {
            sum += list->Mass();
            list->fetched = 1;
        }
        // Packs the surviving numbers to the front in place; k never passes i, so no unread number
        // is overwritten.
        if (list->fetched) vocabs[k++] = v;
    }
    n = k;
    // A share is the log of the mass over the sum, in 1/256 decades. Masses 10 and 90 give a norm
    // of -512 and shares of 256 - 512 = -256 and 500 - 512 = -12. The fixed value avoids the log
    // of zero when nothing has mass.
    int32_t const norm = sum > 0 ? -DecadeScore(double(sum)) : 32512;
    for (int i = 0; i < n; ++i) {
        int const v = vocabs[i];
        int const mass = lists[size_t(v)]->Mass();
        int32_t const a = mass > 0 ? DecadeScore(double(mass)) : kLogZeroScore;
        shares[size_t(v)] = iadd(int16_t(a), int16_t(norm));
        KADO_TRACEF(Log(), DEBUG, "V%d  weight %d / %lld\n", v + 1, mass, (long long)sum);
    }
    if (paths && paths->paths) {
        for (int i = 0; i < paths->count; ++i) {
            sel* element = paths->paths[i];
            if (!element || !element->pending) continue;
            int const v = element->voc;
            LM_List* list = List(v);
            if (!list) continue;
            int const c = list->Complete(element);
            DC_Vocab* vocab = vocab_list ? vocab_list->Get(v) : nullptr;
            // A completion score of 0 makes no entry unless the vocabulary is static. The total of
            // 0 keeps the entry out of the pruning in ImplicitEnable.
            if (c < 0 || (vocab && (vocab->flags & kVocabStatic)))
                ImplicitEnable(v, i, 0, -1, 0, 0, 0, 0);
        }
    }
    return 0;
}

// Only the first implicit_count records are live. Pruning reorders them, so an index must not be
// kept across a call of ImplicitEnable.
implicits* LM_Caller::GetImplicit(int i)
{
    return i >= 0 && i < implicit_count ? implicit_entries[size_t(i)].get() : nullptr;
}

// Fetches the one path of an entry into its vocabulary with the implicit flag set. A vocabulary
// not yet fetched in this cycle is appended to vocabs, which needs room for one more, and gets
// share 0, that is no penalty; the mark prevents a second listing.
int LM_Caller::FetchImplicit(pathx* paths, implicits* entry, int& n, int* vocabs)
{
    if (!entry) return 0;
    LM_List* list = List(entry->vocab);
    if (!list) return 0;
    int const r = list->Fetch(paths, entry->path, 1);
    if (r != 0 && !list->fetched) {
        list->fetched = 1;
        vocabs[n++] = entry->vocab;
        shares[size_t(entry->vocab)] = 0;
    }
    return r;
}

// Adds an entry if its total lies within the envelope below the best seen in this cycle. Returns
// -1 for an unknown vocabulary and 0 otherwise, whether the entry was stored or pruned. With an
// envelope of 1000, a total of -500 sets the floor to -1500, so -2000 is dropped; a later -300
// raises the floor to -1300 and removes stored entries below that.
int LM_Caller::ImplicitEnable(int vocab, int path, int kind, int fromVocab, int word, int state,
                              short score, int total)
{
    if (!List(vocab)) return -1;
    if (total != 0) {
        if (total < implicit_floor) return 0;
        int64_t const envelope = reco ? reco->envelope_delta : 0;
        // Compared in 64 bits so that floor plus envelope cannot overflow.
        if (int64_t(total) > int64_t(implicit_floor) + envelope) {
            implicit_floor = int32_t(int64_t(total) - envelope);
            // Entries below the new floor go; the records are kept for reuse
            // behind the living ones.
            int kept = 0;
            for (int i = 0; i < implicit_count; ++i) {
                implicits* e = implicit_entries[size_t(i)].get();
                if (e->total != 0 && e->total < implicit_floor) continue;
                if (kept != i)
                    std::swap(implicit_entries[size_t(kept)], implicit_entries[size_t(i)]);
                ++kept;
            }
            implicit_count = kept;
        }
    }
    if (implicit_count >= int(implicit_entries.size())) {
        // The size is taken once, since it grows inside the loop; the table doubles.
        size_t const more = implicit_entries.size();
        for (size_t i = 0; i < more; ++i)
            implicit_entries.emplace_back(new implicits());
    }
    implicits& e = *implicit_entries[size_t(implicit_count)];
    e.vocab = vocab;
    e.path = path;
    e.kind = kind;
    e.from_vocab = fromVocab;
    e.word = word;
    e.state = state;
    e.score = score;
    e.total = total;
    ++implicit_count;
    return 0;
}

// Scores n words for one path of the last full Fetch. Returns 0 without touching scores when there
// is no such list or path.
int LM_Caller::Lookup(int vocab, short path, int n, int* words, short* scores)
{
    KADO_TRACEF(Log(), DEBUG, "LM_Caller Lookup");
    LM_List* list = List(vocab);
    if (!list || !current_paths || !current_paths->paths || path < 0 ||
        path >= current_paths->count)
        return 0;
    sel* element = current_paths->paths[path];
    if (!element) return 0;
    // The vocabulary's share is charged to paths with this flag, the same one that lets
    // LM_FSG::Fetch enter a grammar at state 0 from another vocabulary; others start from 0.
    int16_t const base = (element->xflags & 0x4) ? shares[size_t(vocab)] : int16_t(0);
    return list->Lookup(vocab, path, n, words, base, scores, current_paths);
}

// Gives the score of ending the phrase at this element. With all set, it follows the pending links
// outward and adds the completion of each enclosing phrase. One phrase that cannot end makes the
// result kLogZeroScore, returned as it is instead of being summed, so that callers can compare
// against it.
short LM_Caller::Complete(sel* element, int all)
{
    if (!element) return short(kLogZeroScore);
    LM_List* list = List(element->voc);
    if (!list) return short(kLogZeroScore);
    int16_t c = list->Complete(element);
    if (all == 0 || c == kLogZeroScore) return c;
    for (sel* e = element->pending; e; e = e->pending) {
        LM_List* outer = List(e->voc);
        if (!outer) return short(kLogZeroScore);
        int16_t const d = outer->Complete(e);
        if (d == kLogZeroScore) return short(kLogZeroScore);
        c = iadd(c, d);
    }
    return c;
}

}  // namespace Kado
