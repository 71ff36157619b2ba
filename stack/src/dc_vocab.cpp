// The stack decoder's vocabularies: definition from a package (static
// vocabularies with their embedded grammars, grammar vocabularies), the
// state-zero tree, enabling, binding and the lexeme lookup.
#include "dc_vocab.h"

#include <cstring>

#include "dc_vocab_list.h"
#include "logger_kado.h"
#include "stack_log.h"

namespace Kado {

namespace {

// Either bit alone is enough: DefineGrammar tests options against this mask before it looks at the
// package type.
constexpr int kOptionsRefused = 0x1000000 | 0x100000;

}  // namespace

// A null name becomes the empty string. The caller, list, cloud and parameter pointers are only
// stored, and the destructor does not delete them. The owner starts as the vocabulary itself;
// loadEmbeddedGrammar redirects it to the enclosing vocabulary.
DC_Vocab::DC_Vocab(const char* vocabName, LM_Caller* lm, DC_Vocab_List* list, TelBsfCloud* bsfCloud,
                   reco_parms* recoParms, int kindFlags)
    : name_text(vocabName ? vocabName : ""),
      file_text(),
      name(nullptr),
      file_name(nullptr),
      number(-1),
      state(0),
      key(0),
      word_count(0),
      lexeme_entries(0),
      lexeme_count(0),
      flag_count(0),
      lexeme_capacity(0),
      words(new Word_List("DC_Vocab")),
      word_cursor(),
      word_cursor_count(0),
      lexeme_to_baseform(nullptr),
      lexeme_to_word(nullptr),
      word_flags(nullptr),
      flags(kindFlags),
      slots(nullptr),
      slot_words(nullptr),
      default_slots(nullptr),
      pool_bits(0),
      pool(-1),
      cloud(bsfCloud),
      lm_caller(lm),
      vocab_list(list),
      reco(recoParms),
      owner(this)
{
    // Both C pointers look into the member strings, so whoever assigns file_text must fetch
    // file_name again, as DefineGrammar and DefineGramBuff do.
    name = name_text.c_str();
    file_name = file_text.c_str();
}

// Releases the pool only if usePool recorded one. A pool number that was merely passed to
// DefineStatic ends up in pool_bits, not in pool, and stays in the cloud.
DC_Vocab::~DC_Vocab()
{
    if (lm_caller) lm_caller->Discard_Vocab(number);
    slots = slot_words = default_slots = nullptr;
    words.reset();
    if (pool >= 0 && cloud) cloud->Remove_Pool(pool);
    state_zero_tree.reset();
    fm_tree.reset();
}

// Makes the vocabulary responsible for a cloud pool: the destructor, or the next call with a valid
// number, removes it. A negative number, as from a failed Add_Pool, changes nothing, so a pool
// held before is kept.
void DC_Vocab::usePool(int number_)
{
    if (number_ < 0) return;
    if (pool >= 0 && cloud) cloud->Remove_Pool(pool);  // a second definition
    pool = number_;
    pool_bits |= (number_ & 0x7ff) << 20;
}

// Chooses the definition path by package type. Refused options give 0x60, and failures further
// down are all reduced to 3, so a caller that needs the finer codes of DefineStatic or
// DefineGramBuff has to read the log.
int DC_Vocab::DefineGrammar(ParamSet const& package, int options, int* /*reserved*/)
{
    std::string const fname = package.find_string("file_name", "");
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab DefineGrammar fname");
    flags |= kVocabGrammar;
    if (options & kOptionsRefused) {
        KADO_TRACEF(Log(), ERROR, "DC_Vocab::DefineGrammar Invalid grammar options %d", options);
        return 0x60;
    }
    std::string const type = package.find_string("package_type", "");
    if (type == "slm_stack") {
        // The statistical path requires the sign bit of options; a value such as 0 or 0x10 is
        // refused here, while 0x80000000 as an int is negative and passes.
        if (options >= 0) {
            KADO_TRACEF(Log(), ERROR, "DC_Vocab::DefineGrammar Invalid grammar options %d",
                        options);
            return 0x60;
        }
        file_text = fname;
        file_name = file_text.c_str();
        // Without a cloud the number is -1. DefineStatic then cannot succeed, because
        // defineFastMatch refuses pool -1 with code 6 at the latest.
        int const added = cloud ? cloud->Add_Pool(package, 0, nullptr) : -1;
        usePool(added);
        // The grammar flag was set on entry for both types; here it has to go, since DefineStatic
        // marks the vocabulary as static instead.
        flags &= ~kVocabGrammar;
        if (DefineStatic(package, nullptr, short(added < 0 ? -1 : added), 1) != 0) {
            KADO_TRACEF(Log(), ERROR, "DC_Vocab::DefineGrammar Bad data in file '%s'",
                        ShownText(fname.c_str()).c_str());
            return 3;
        }
        return 0;
    }
    if (type == "fsg_stack") {
        int missing = 0;
        int const r = DefineGramBuff(package, fname.c_str(), options, &missing);
        // One word without a baseform is enough to fail the grammar. The count starts at 0 because
        // DefineGramBuff can return before anything writes to it.
        if (r != 0 || missing > 0) {
            KADO_TRACEF(Log(), ERROR, "DC_Vocab::DefineGrammar failed define of fsg '%s'",
                        ShownText(fname.c_str()).c_str());
            return 3;
        }
        return 0;
    }
    KADO_TRACEF(Log(), ERROR, "Unknown package_type.");
    return 3;
}

// Runs the steps in order of dependence and stops at the first non-zero code. The lexeme tables
// come first because they supply lexeme_entries and word_count, against which flags and spellings
// are checked. Placeholders need the flags, and the embedded grammars must be loaded before
// defineFastMatch, which merges their trees into the state-zero tree.
int DC_Vocab::DefineStatic(ParamSet const& package, const char* /*personal*/, short poolNumber,
                           int loadExternals)
{
    flags |= package.find_string("Vocabulary-Type", "text") == "command"
                 ? kVocabStatic
                 : (kVocabStatic | kVocabText);
    if (int const r = takeLexemeTables(package, poolNumber)) return r;
    if (int const r = takeWordFlags(package)) return r;
    std::string resolve;
    if (int const r = listWords(package, poolNumber, resolve)) return r;
    int n = 0;
    if (int const r = makePlaceholders(package, loadExternals, n)) return r;
    // Slots are numbered from 1, since element 0 of the slot arrays holds their count.
    for (int k = 1; k <= n; ++k)
        if (int const r = loadEmbeddedGrammar(package, k, resolve)) return r;
    if (n > 0)
        KADO_TRACEF(Log(), INFO, "    Loaded %d external vocabularies for '%s'\n", n,
                    ShownText(name).c_str());
    if (int const r = defineLanguageModel(package)) return r;
    if (int const r = defineFastMatch(package, poolNumber, n)) return r;
    KADO_TRACEF(Log(), INFO, "Define Vocab V%d '%s' (static)", number + 1, ShownText(name).c_str());
    return 0;
}

// Checks both tables before storing anything, so a failure leaves the members as they were. The
// arrays are used in place, not copied, and the package data must therefore outlive the
// vocabulary's use of them.
int DC_Vocab::takeLexemeTables(ParamSet const& package, short poolNumber)
{
    auto const* l2w =
        static_cast<int32_t const*>(package.find_ptr("lexeme_to_word.data", "int*", nullptr));
    if (!l2w) {
        KADO_TRACEF(Log(), ERROR, "Could not find Lex-To-Word in param set.");
        return 3;
    }
    int const entries = package.find_int("lexeme_to_word.length", -1);
    if (entries <= 0) {
        KADO_TRACEF(Log(), ERROR, "Could not find number of lexemes in param set.");
        return 3;
    }
    if (package.find_int("lexeme_to_baseform.length", -1) != entries) {
        KADO_TRACEF(Log(), ERROR, "bad data lexeme_to_baseform.");
        return 3;
    }
    auto const* l2b =
        static_cast<int32_t const*>(package.find_ptr("lexeme_to_baseform.data", "int*", nullptr));
    if (!l2b) return 3;
    // The last entry stands for the highest word number, which relies on the table being in
    // ascending word order. First_Lexeme relies on the same order.
    if (l2w[entries - 1] < 0 || l2w[entries - 1] >= kMaxWords) {
        KADO_TRACEF(Log(), ERROR, "Could not find number of lexemes in param set.");
        return 3;
    }
    lexeme_to_word = l2w;
    lexeme_to_baseform = l2b;
    lexeme_entries = lexeme_capacity = entries;
    // Word numbers start at 0, so a last entry of 41 means 42 words. Entry 0 of the tables is left
    // out of lexeme_count but included in lexeme_entries.
    word_count = l2w[entries - 1] + 1;
    lexeme_count = entries - 1;
    // The pool number occupies bits 20 to 30, so pool 3 gives 0x300000. ORed with a baseform
    // number from the table it forms the number the cloud expects, and the sign bit stays clear
    // for valid baseforms.
    if (poolNumber >= 0) pool_bits |= (poolNumber & 0x7ff) << 20;
    return 0;
}

// The flags run parallel to the lexeme tables, one per entry and not per word. They may cover just
// the leading entries; the upper limit keeps lexeme_to_word[j] in range when makePlaceholders
// walks the flags.
int DC_Vocab::takeWordFlags(ParamSet const& package)
{
    int const nflags = package.find_int("word_flags.length", -1);
    if (nflags > lexeme_entries) {
        KADO_TRACEF(Log(), ERROR,
                    "Bad data word_flags: number of flags bigger than number of lexemes.");
        return 3;
    }
    auto const* wf =
        static_cast<int32_t const*>(package.find_ptr("word_flags.data", "int*", nullptr));
    if (!wf) {
        KADO_TRACEF(Log(), ERROR, "word_flags pointer not found or null.");
        return 3;
    }
    word_flags = wf;
    // A missing length is read as no flags, but a missing array has already failed above.
    flag_count = nflags < 0 ? 0 : nflags;
    return 0;
}

// Fills the word list from spellings plus optional offsets and spelling map; an incomplete pair of
// pointer and length is dropped rather than refused. It also hands back the package's file name in
// resolve, which loadEmbeddedGrammar puts before relative names.
int DC_Vocab::listWords(ParamSet const& package, short poolNumber, std::string& resolve)
{
    int offsetCount = package.find_int("vocabulary_offsets.length", -1);
    auto const* offsets =
        static_cast<int const*>(package.find_ptr("vocabulary_offsets.data", "int*", nullptr));
    if (!offsets || offsetCount < 0) {
        offsets = nullptr;
        offsetCount = 0;
    }
    resolve = package.find_string("resolve_file_name", "");
    // The pool's own spellings when the package is the pool's file.
    const char* text = nullptr;
    long long textLength = 0;
    if (offsets && poolNumber != -1 && cloud) {
        BsfPool* own = cloud->Pool(poolNumber);
        // The names must match because the offsets belong to the package's own spellings; applied
        // to the text of another file they would point at the wrong places.
        if (own && own->fileNameM && resolve == own->fileNameM && own->spellingsM.size() > 0) {
            text = own->spellingsM.data();
            textLength = (long long)own->spellingsM.size();
        }
    }
    if (!text) {
        text = static_cast<const char*>(package.find_ptr("spellings.data", "char*", nullptr));
        textLength = package.find_int("spellings.length", -1);
        if (!text) {
            KADO_TRACEF(Log(), ERROR, "Could not locate spellings.");
            return 3;
        }
    }
    int mapBytes = package.find_int("word_spellmap.length", -1);
    auto const* map =
        static_cast<int const*>(package.find_ptr("word_spellmap.data", "int*", nullptr));
    if (!map || mapBytes < 0) {
        map = nullptr;
        mapBytes = 0;
    }
    // Initialize takes an int length, so an empty text or one beyond 0x7fffffff bytes is turned
    // into -1. That fails the test below, as word_count is at least 1 by now.
    int const listed =
        textLength > 0 && textLength <= 0x7fffffff
            ? words->Initialize(int(textLength), text, 0xc, offsetCount, offsets, mapBytes, map)
            : -1;
    word_cursor_count = listed;
    // Extra spellings are accepted, but each word number in the lexeme table needs one.
    if (listed < word_count) {
        KADO_TRACEF(Log(), ERROR, "Bad spellings, offsets or map file.");
        return 3;
    }
    return 0;
}

// Builds one slot per flagged lexeme entry, with the count in element 0. If two entries are
// flagged and belong to words 4 and 7, slot_words becomes {2, 4, 7} and slots {2, 0, 0}. With no
// placeholders, or loadExternals 0, no arrays are made and n stays 0.
int DC_Vocab::makePlaceholders(ParamSet const& package, int loadExternals, int& n)
{
    n = 0;
    if (loadExternals)
        for (int j = 0; j < flag_count; ++j)
            if (word_flags[j] & kWordPlaceholder) ++n;
    if (n == 0) return 0;
    slotStore_.assign(size_t(n) + 1, 0);
    slotWordStore_.assign(size_t(n) + 1, 0);
    slotStore_[0] = slotWordStore_[0] = n;
    int k = 1;
    for (int j = 0; j < flag_count; ++j)
        if (word_flags[j] & kWordPlaceholder) slotWordStore_[size_t(k++)] = lexeme_to_word[j];
    slots = slotStore_.data();
    slot_words = slotWordStore_.data();
    // Placeholders without externals are an error, not an empty binding. Spelling(slot_words[1])
    // is valid here because n is at least 1.
    if (package.find_int("num_externals", 0) <= 0) {
        // No binding table to load the embedded grammars into.
        KADO_TRACEF(Log(), ERROR, "Failed to load external vocab %s, needed by vocab %s.",
                    ShownText((name_text + "." + Spelling(slot_words[1])).c_str()).c_str(),
                    ShownText(name).c_str());
        return 2;
    }
    defaultSlotStore_.assign(size_t(n) + 1, 0);
    defaultSlotStore_[0] = n;
    default_slots = defaultSlotStore_.data();
    return 0;
}

// Creates the grammar vocabulary for slot k and names it after its parent: placeholder "<date>" in
// "main" becomes "main.<date>", with its data under "externals.<date>" in the package. A name
// already in the list under the same key is refused, so the existing vocabulary is not replaced.
int DC_Vocab::loadEmbeddedGrammar(ParamSet const& package, int k, std::string const& resolve)
{
    std::string const placeholder = Spelling(slot_words[k]);
    std::string const ext = name_text + "." + placeholder;
    if (vocab_list && vocab_list->Find(ext.c_str(), key, 0)) {
        KADO_TRACEF(Log(), ERROR,
                    "DC_Vocab::DefineStatic: vocabulary '%s' is already defined but needs to be "
                    "defined as an external by %s.",
                    ShownText(ext.c_str()).c_str(), ShownText(name).c_str());
        return 2;
    }
    DC_Vocab* embedded =
        new DC_Vocab(ext.c_str(), lm_caller, vocab_list, cloud, reco, kVocabGlobal | kVocabGrammar);
    embedded->owner = this;
    // Registration comes before the definition. Without a list the slot is -1, the load below is
    // skipped and the result stays -1, so the placeholder fails.
    int const slot = vocab_list ? vocab_list->Add(embedded, key) : -1;
    default_slots[k] = slot;
    std::string file = package.find_string("externals." + placeholder + ".file_name", "");
    // A name starting with a bracket is relative to the package file: "[x]" with resolve "a.pkg"
    // gives "a.pkg[x]".
    if (!file.empty() && file[0] == '[') file = resolve + file;
    int result = -1;
    int missing = 0;
    if (!file.empty() && slot >= 0) {
        KADO_TRACEF(Log(), VERBOSE, ">>>--------- Auto-loading a grammar\n");
        ParamSet const view(package, "externals." + placeholder, false);
        // Only the sign bit is set, which touches neither option group in DefineGram. The
        // grammar's own option word, or else the default, therefore decides about its special
        // words.
        result = embedded->DefineGramBuff(view, file.c_str(), int(0x80000000u), &missing);
        if (result == 0 && missing == 0)
            KADO_TRACEF(Log(), VERBOSE, "<<<--------- End of auto-load from:\t%s\n",
                        ShownText(file.c_str()).c_str());
    }
    if (result != 0 || missing != 0) {
        KADO_TRACEF(Log(), ERROR, "Failed to load external vocab %s, needed by vocab %s.",
                    ShownText(ext.c_str()).c_str(), ShownText(name).c_str());
        // Once the list has accepted the vocabulary it must be given up through the list; it is
        // deleted directly only if it was never registered.
        if (slot >= 0)
            vocab_list->Drop(slot);
        else
            delete embedded;
        default_slots[k] = 0;
        return 2;
    }
    // Set only after success, so a failed slot keeps 0 in slots as well as in default_slots.
    slots[k] = slot;
    return 0;
}

// A vocabulary without a language model caller is allowed and counts as success; any error of the
// caller becomes 5.
int DC_Vocab::defineLanguageModel(ParamSet const& package)
{
    if (!lm_caller) return 0;
    ParamSet const lm(package, "language_model", false);
    if (lm_caller->Define_Vocab(number, name, word_count, lm, nullptr) != 0) {
        KADO_TRACEF(Log(), ERROR, "LM define failed %s.", ShownText(name).c_str());
        return 5;
    }
    return 0;
}

// Without a baseform pool there is no tree, and a vocabulary without a
// tree cannot take part in a search.
int DC_Vocab::defineFastMatch(ParamSet const& package, short poolNumber, int placeholders)
{
    fm_tree.reset(new FM_Item(number, name));
    // The pool test comes first, so no tree is built for pool -1. A tree with more lexemes than
    // the tables have entries is refused, because its lexeme numbers would run past them.
    if (poolNumber == -1 || fm_tree->Define_Vocab(package, transducer()) != 0 ||
        fm_tree->num_lexemes > lexeme_entries) {
        KADO_TRACEF(Log(), ERROR, "FM define failed.");
        return 6;
    }
    if (placeholders > 0) Build_StateZeroFM();
    return 0;
}

// Merges the trees of the vocabularies now in slots into one tree. Bind and SetState change slots
// without calling this, so the tree shows the slots as they were at its last run.
int DC_Vocab::Build_StateZeroFM()
{
    KADO_TRACEF(Log(), DEBUG, "DC_Vocab Build_StateZeroFM");
    int const n = slots ? slots[0] : 0;
    if (!state_zero_tree) state_zero_tree.reset(new FM_Item(number, name));
    state_zero_tree->Init_Merge(n, transducer());
    for (int k = 1; k <= n; ++k) {
        DC_Vocab* v = vocab_list ? vocab_list->Get(slots[k]) : nullptr;
        if (lm_caller) lm_caller->Set_StateZero(slots[k], 1);
        if (v && v->fm_tree) {
            state_zero_tree->Merge_Tree(*v->fm_tree, slots[k], transducer());
        } else {
            // A slot with no vocabulary or no tree still contributes an empty item, which keeps
            // the number of merges equal to the n given to Init_Merge.
            FM_Item const empty(slots[k], "");
            state_zero_tree->Merge_Tree(empty, slots[k], transducer());
        }
        if (lm_caller) lm_caller->Set_StateZero(slots[k], 0);
    }
    return 0;
}

// A key of 0 or a weight that is not positive leaves the old value in place. A positive seq also
// puts the default grammars back into the slots, which undoes earlier Bind calls, so bindings must
// be made after it.
void DC_Vocab::SetState(int seq, int newKey, short weight)
{
    state = seq;
    if (newKey != 0) key = newKey;
    if (weight > 0 && lm_caller) lm_caller->Set_Weight(number, weight);
    if (seq > 0 && default_slots && slots)
        for (int k = 1; k <= slots[0]; ++k)
            slots[k] = default_slots[k];
}

// Finds the placeholder by its spelling and replaces the vocabulary in the first matching slot.
// The default is kept for SetState to restore. The vocabulary number is stored unchecked; -1 means
// there are no slots or no such placeholder.
int DC_Vocab::Bind(int vocab, const char* bindName)
{
    if (!default_slots || !slots || !slot_words || !bindName) return -1;
    for (int k = 1; k <= slots[0]; ++k) {
        if (std::strcmp(Spelling(slot_words[k]), bindName) == 0) {
            slots[k] = vocab;
            return 0;
        }
    }
    return -1;
}

// Returns a placeholder text instead of null, so callers can compare or append the result
// directly.
const char* DC_Vocab::Spelling(int word) const
{
    const char* s = words ? words->Get(word) : nullptr;
    return s ? s : "<undefined>";
}

// Binary search for the first of a word's entries, leaving out entry 0. If the word has none, the
// result is the negated position where it would stand. With lexeme_to_word {0, 1, 1, 3}, word 1
// gives 1, word 2 gives -3 and word 4 gives -4. Positions start at 1, so the sign tells the two
// cases apart.
int DC_Vocab::First_Lexeme(int word) const
{
    int lo = 1;
    int hi = lexeme_entries - 1;
    int found = -1;
    while (lo <= hi) {
        int const mid = lo + (hi - lo) / 2;
        if (lexeme_to_word[mid] < word) {
            lo = mid + 1;
        } else {
            if (lexeme_to_word[mid] == word) found = mid;
            // The search goes on to the left after a hit, since a word with several baseforms has
            // several neighbouring entries.
            hi = mid - 1;
        }
    }
    return found >= 0 ? found : -lo;
}

}  // namespace Kado
