// The lexeme tables of grammar and command vocabularies, their word flags
// and the liaison test.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "dc_vocab.h"
#include "logger_kado.h"
#include "stack_log.h"
#include "word_list_core.h"

namespace Kado {

namespace {

// A null part matches nothing, whereas an empty part is found in any text.
bool Contains(std::string const& text, const char* part)
{
    return part && text.find(part) != std::string::npos;
}

bool AnyIn(std::string const& text, int count, char* const* strings)
{
    if (!strings) return false;
    for (int i = 0; i < count; ++i)
        if (Contains(text, strings[i])) return true;
    return false;
}

}  // namespace

// Spreads flags given per word over the lexeme entries, so that each baseform of a word carries
// them. Both ids and lexeme_to_word must ascend, because the two are walked side by side in one
// pass. With liaison on, each entry gets its flags computed; otherwise the table ends after the
// last flagged word.
void DC_Vocab::buildFlags(int const* ids, int n, int const* idFlags, bool liaison, int bits)
{
    // k: one past the last flagged word.
    int k = 0;
    for (int i = n - 1; i >= 0; --i)
        if (idFlags[i] != 0) {
            k = i + 1;
            break;
        }
    if (liaison) {
        flag_count = lexeme_entries;
    } else if (k > 0) {
        // The start of the next word marks the end of the last flagged one. With lexeme_to_word
        // {0, 1, 1, 3} and word 1 flagged last, First_Lexeme(2) is -3, so flag_count is 3 and
        // covers entries 0 to 2.
        int const at = First_Lexeme(ids[k - 1] + 1);
        flag_count = std::min(at >= 0 ? at : -at, lexeme_entries);
    } else {
        flag_count = 0;
    }
    ownFlags_.assign(size_t(std::max(flag_count, 0)), 0);
    int cursor = 0;
    for (int j = 0; j < flag_count; ++j) {
        int const w = lexeme_to_word[j];
        // The cursor stops at the last id instead of running past it, so equality is tested again
        // below.
        while (cursor < n - 1 && ids[cursor] < w)
            ++cursor;
        int32_t f = 0;
        if (n > 0 && ids[cursor] == w && cursor < k && w < word_count) f = idFlags[cursor];
        // A baseform of -1 remains negative whatever bits are added, and liaisonFlags then does
        // without phones.
        if (liaison) f |= liaisonFlags(Spelling(w), bits | lexeme_to_baseform[j]);
        ownFlags_[size_t(j)] = f;
    }
    word_flags = ownFlags_.empty() ? nullptr : ownFlags_.data();
}

// Takes over lexeme tables already compiled into the package; FindBsfs is the counterpart that
// builds them by lookup. The arrays stay in the package and must outlive their use here. Missing
// or unequal tables give -1, too many words 2 and a failed tree 6.
int DC_Vocab::LoadBsfs(ParamSet const& package, int wordCount, int const* ids, int n,
                       int const* idFlags, int* missing)
{
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab LoadBsfs");
    if (wordCount > kMaxWords) {
        KADO_TRACEF(Log(), ERROR, "DC_Vocab::LoadBsfs More than %d words in a vocabulary",
                    kMaxWords + 1);
        return 2;
    }
    // The pool has to be in place before buildFlags, which passes pool_bits on for the phone
    // lookup.
    if (pool < 0 && cloud) usePool(cloud->Add_Pool(package, 0, nullptr));
    auto const* l2b = static_cast<int32_t const*>(package.find_ptr("tlb.data", "int*", nullptr));
    if (!l2b) return -1;
    // Lengths are in bytes, so 40 means 10 entries. A missing length gives -1 / 4, which is 0, and
    // is refused below.
    int const entries = package.find_int("tlb.length", -1) / 4;
    auto const* l2w = static_cast<int32_t const*>(package.find_ptr("l2w.data", "int*", nullptr));
    if (!l2w || entries < 1 || package.find_int("l2w.length", -1) / 4 != entries) return -1;
    lexeme_to_baseform = l2b;
    lexeme_to_word = l2w;
    lexeme_entries = lexeme_capacity = entries;
    word_count = wordCount;
    lexeme_count = entries - 1;

    BsfTrans const* trans = transducer();
    buildFlags(ids, n, idFlags, trans && trans->liaisonModeM, pool_bits);

    if (missing) *missing = 0;
    fm_tree.reset(new FM_Item(number, name));
    if (fm_tree->Define_Vocab(package, transducer()) != 0 ||
        fm_tree->num_lexemes > lexeme_entries) {
        KADO_TRACEF(Log(), ERROR, "Failed initialization of fm tree.");
        return 6;
    }
    return 0;
}

// Builds the lexeme tables by looking up each word's spelling in the cloud. The ids should ascend:
// one that is out of order is logged and left out, and repeats are skipped. Words without phones
// are counted in missing but do not fail the call, so the caller decides whether that matters.
int DC_Vocab::FindBsfs(int wordCount, int const* ids, int n, int const* idFlags, int* missing)
{
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab FindBsfs");
    if (wordCount > kMaxWords) {
        KADO_TRACEF(Log(), ERROR, "DC_Vocab::FindBsfs More than %d words in a vocab.",
                    kMaxWords + 1);
        return 2;
    }
    // Leaves spare room for words with several baseforms: 500 words reserve 700 entries and grow
    // by 100, 4000 words reserve 4400 and grow by 200.
    int const q = wordCount / 20;
    int const step = q <= 99 ? 100 : q;
    lexeme_capacity = q <= 99 ? wordCount + 200 : wordCount + 2 * q;
    ownBaseforms_.clear();
    ownWords_.clear();
    ownBaseforms_.reserve(size_t(lexeme_capacity));
    ownWords_.reserve(size_t(lexeme_capacity));
    auto append = [&](int32_t b, int32_t w) {
        if (ownBaseforms_.size() == ownBaseforms_.capacity()) {
            lexeme_capacity += step;
            ownBaseforms_.reserve(size_t(lexeme_capacity));
            ownWords_.reserve(size_t(lexeme_capacity));
        }
        ownBaseforms_.push_back(b);
        ownWords_.push_back(w);
    };
    // Entry 0 belongs to word 0 and has no baseform. Since prev also starts at 0, an id of 0 in
    // the list is passed over in the loop.
    append(-1, 0);
    word_count = 1;

    int lost = 0;
    int prev = 0;
    int last = 0;
    for (int i = 0; i < n; ++i) {
        int const id = ids[i];
        if (id < prev) {
            KADO_TRACEF(Log(), ERROR, "DC_Vocab::FindBsfs vocabulary not sorted.");
            continue;
        }
        if (id == prev) continue;
        prev = id;
        last = id;
        BsfCloudIterator it;
        char const* spelling = Spelling(id);
        int b = cloud ? cloud->Find_Baseform(it, spelling, 1, 1, 0, 1) : -1;
        unsigned char const* phones = b >= 0 ? cloud->PPhones(b) : nullptr;
        // The first byte of a baseform is its phone count, so 0 there means there is nothing to
        // match acoustically.
        if (b < 0 || !phones || phones[0] == 0) {
            if (lost == 0) KADO_TRACEF(Log(), INFO, "Words without baseform: ");
            KADO_TRACEF(Log(), INFO, " '%s'", ShownText(spelling).c_str());
            ++lost;
            continue;
        }
        if (ownWords_.back() == id) continue;
        // Each further baseform of the same spelling becomes an entry of its own under the same
        // word number. The iterator carries the position from the first call.
        for (; b >= 0; b = cloud->Find_Baseform(it, nullptr, 0, 0, 0, 0))
            append(b, id);
        ++word_count;
    }
    lexeme_count = int(ownBaseforms_.size()) - 1;
    // If the last word was lost, it still gets an entry without a baseform, so the table ends with
    // the highest word number. With words 1 to 3 and word 3 lost, the words are {0, 1, 2, 3};
    // lexeme_count, taken before, is 2 and lexeme_entries is 4.
    if (ownWords_.back() != last) append(-1, last);
    lexeme_entries = int(ownBaseforms_.size());
    // The pointers are taken after the last append, because growing a vector moves its storage.
    lexeme_to_baseform = ownBaseforms_.data();
    lexeme_to_word = ownWords_.data();

    BsfTrans const* trans = transducer();
    // Bits are 0 here because Find_Baseform already returns numbers that PPhones accepts as they
    // are.
    buildFlags(ids, n, idFlags, trans && trans->liaisonModeM, 0);

    if (lost > 0) KADO_TRACEF(Log(), WARNING, "Number of words without baseforms: %d", lost);
    if (missing) *missing = lost;
    fm_tree.reset(new FM_Item(number, name));
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab DefineFM");
    return fm_tree->Define_Vocab(lexeme_entries, ownBaseforms_.data(), 0, cloud);
}

int DC_Vocab::DefineCommand(int n, _SM_VOCWORD* list, int* missing)
{
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab DefineCommand");
    flags |= kVocabCommand;
    // Unless full flags are asked for, the top byte is cleared; liaisonFlags puts its class and
    // start bits there.
    uint32_t const mask = (flags & kVocabFullFlags) ? 0xFFFFFFFFu : 0x00FFFFFFu;
    if (n < 0) n = 0;
    std::vector<int> numbers(size_t(n) + 2, 0);
    std::vector<int> wordFlags(size_t(n) + 2, 0);
    int start = 0;
    if (n > 0 && list[0].spelling && list[0].spelling[0] == '\0') {
        wordFlags[0] = int(uint32_t(list[0].flags) & mask);
        start = 1;
    }
    int const remaining = n - start;
    word_cursor_count = words->Initialize(remaining + 1, 8 * remaining, 0xd);
    words->AddSorted("???", 4, 0);

    std::vector<int> order(static_cast<size_t>(remaining));
    std::iota(order.begin(), order.end(), start);
    auto spellingOf = [&](int i) { return list[i].spelling ? list[i].spelling : ""; };
    // A stable sort keeps equal spellings in list order, so the flags of the first one listed win
    // when the duplicates are dropped below.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return std::strcmp(spellingOf(a), spellingOf(b)) < 0; });
    int k = 1;
    const char* lastAdded = "???";
    for (int i : order) {
        const char* s = spellingOf(i);
        if (std::strcmp(s, lastAdded) == 0) continue;
        words->AddSorted(s, int(std::strlen(s)) + 1, 0);
        numbers[size_t(k)] = k;
        wordFlags[size_t(k)] = int(uint32_t(list[i].flags) & mask);
        lastAdded = s;
        ++k;
    }
    int result = FindBsfs(k, numbers.data(), k, wordFlags.data(), missing);
    if (result != 0) return result;
    if (lm_caller) {
        result = lm_caller->Define_Vocab(number, name, word_count, flags);
        if (result != 0) return result;
    }
    KADO_TRACEF(Log(), DEBUG, "Define Vocab...");
    return 0;
}

// Works out the liaison bits of one lexeme: a class in bits 24 to 26 and a start mark in
// 0x08000000. A blocking string rules out a class but not the start mark, while an exception
// string rules out the start mark but keeps the class.
int DC_Vocab::liaisonFlags(const char* spelling, int baseform)
{
    BsfTrans* trans = transducer();
    if (!trans) return 0;
    // The added spaces let a string such as " les " match a whole word at either end of the
    // spelling.
    std::string const text = std::string(" ") + (spelling ? spelling : "") + " ";
    int result = 0;
    bool blocked = AnyIn(text, trans->blockingCountM, trans->blockingStringsM);
    int const classes = trans->liaisonCountM;

    if (!blocked && trans->classSpellingCountsM && trans->classSpellingsM) {
        bool matched = false;
        for (int c = 0; c < classes; ++c) {
            if (AnyIn(text, trans->classSpellingCountsM[c], trans->classSpellingsM[c])) {
                // Index 0 is stored as 0x01000000 and index 6 as 0x07000000. Higher classes do not
                // fit into the three bits; they leave the result alone but still count as matched,
                // which skips the pair test. The loop runs on, so the last matching class that
                // fits wins.
                if (c + 1 <= 7) result = (c + 1) << 24;
                matched = true;
            }
        }
        blocked = matched;
    }
    unsigned char const* phones = (baseform >= 0 && cloud) ? cloud->PPhones(baseform) : nullptr;
    if (!blocked && trans->classPairCountsM && trans->classPairSpellingsM &&
        trans->classPairPhonesM && baseform >= 0) {
        // The count in phones[0] is also the index of the last phone, since the phones start at
        // index 1. Without phones the value is -1.
        int const lastPhone = phones && phones[0] > 0 ? phones[phones[0]] : -1;
        for (int c = 0; c < classes; ++c) {
            for (int i = 0; i < trans->classPairCountsM[c]; ++i) {
                // A pair applies when its string occurs and the lexeme does not end in the pair's
                // phone. The break ends the search within this class only, so a later class can
                // still replace the result.
                if (Contains(text, trans->classPairSpellingsM[c][i]) &&
                    trans->Phone(static_cast<char const*>(trans->classPairPhonesM[c][i])) !=
                        lastPhone) {
                    if (c + 1 <= 7) result = (c + 1) << 24;
                    break;
                }
            }
        }
    }
    if (AnyIn(text, trans->exceptionCountM, trans->exceptionStringsM)) return result;
    // The phone number is checked against phoneCountM before it serves as an index into
    // liaisonStartM.
    if (phones && phones[0] > 0 && trans->liaisonStartM && phones[1] < trans->phoneCountM &&
        trans->liaisonStartM[phones[1]])
        result |= 0x08000000;
    return result;
}

}  // namespace Kado
