/*
 * Builds a static vocabulary from a language model's words, a pronunciation dictionary and a list
 * of fillers. Three helpers prepare the input: one numbers the phones as the transducer does, one
 * reads the words with their tokens, one parses the fillers. BuildRealVocabulary then gathers
 * fillers, the sentence boundary and the pronounceable words as entries, sorts them by spelling
 * and loads them into the package. Phone numbers must come from the same StackPhones throughout,
 * since pronunciations are stored as bare bytes. The readers and the builder return false with a
 * message in error when they fail.
 */
#include "real_vocabulary.h"

#include "transducer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace kado_tools {

StackPhones ModelStackPhones(PhoneSet const& phones)
{
    // The transducer's numbering (transducer.h): the boundary, the silence
    // word's phone, then the base phones in the phone definition's order.
    StackPhones out;
    // The number that would follow the last base phone is the table's size, so each phone number
    // indexes its own name.
    out.names.assign(size_t(RealTransducerPhone(phones.base_count())), std::string());
    out.names[size_t(kRealBoundaryPhone)] = kRealBoundaryName;
    out.names[size_t(kRealDDollarPhone)] = kRealDDollarName;
    out.boundary = kRealBoundaryPhone;
    out.silence_word = kRealDDollarPhone;
    for (int32_t b = 0; b < phones.base_count(); ++b) {
        out.of_base.push_back(int(RealTransducerPhone(b)));
        out.names[size_t(RealTransducerPhone(b))] = phones.base_name(b);
    }
    // The phone set gives silence as a base number, so it is mapped to the transducer's. When it
    // is out of range, out.silence keeps its default.
    if (phones.silence() >= 0 && phones.silence() < phones.base_count())
        out.silence = out.of_base[size_t(phones.silence())];
    return out;
}

// Line i of the .voc file pairs with bytes 4i to 4i+3 of the .cls file. An empty line still counts
// as a word, because skipping it would shift every later token. On failure out is left empty.
bool ReadStoreWords(std::string const& stem, LanguageModelWords& out, std::string& error)
{
    out = LanguageModelWords();
    std::ifstream voc(stem + ".voc");
    std::ifstream cls(stem + ".cls", std::ios::binary);
    if (!voc || !cls) {
        error = "cannot read " + stem + ".voc and " + stem + ".cls";
        return false;
    }
    for (std::string line; std::getline(voc, line);)
        out.words.push_back(line);
    std::string const bytes((std::istreambuf_iterator<char>(cls)),
                            std::istreambuf_iterator<char>());
    // Three words need exactly 12 bytes; a remainder or a different count means the two files
    // don't belong together.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 != out.words.size()) {
        error = stem + ".cls holds " + std::to_string(bytes.size()) +
                " bytes, not 4 for each of the " + std::to_string(out.words.size()) + " words of " +
                stem + ".voc";
        out = LanguageModelWords();
        return false;
    }
    out.tokens.resize(out.words.size());
    for (size_t i = 0; i < out.tokens.size(); ++i) {
        uint32_t v = 0;
        // The token is stored low byte first, so the loop starts at the highest byte: 05 01 00 00
        // gives 0x105, or 261, whatever the host's byte order.
        for (int k = 3; k >= 0; --k)
            v = (v << 8) | uint8_t(bytes[4 * i + size_t(k)]);
        out.tokens[i] = int32_t(v);
    }
    return true;
}

// Each row is a spelling followed by its phones, split at white space. Phone names are not checked
// here, and repeated spellings are kept; BuildRealVocabulary handles both. One filler without
// phones fails the whole text and empties out.
bool ReadFillers(std::string const& text, std::vector<FillerWord>& out, std::string& error)
{
    out.clear();
    std::istringstream in(text);
    int line = 0;
    for (std::string row; std::getline(in, row);) {
        ++line;
        std::istringstream fields(row);
        FillerWord f;
        // Blank rows are skipped after being counted, so the line number in the error matches the
        // text.
        if (!(fields >> f.spelling)) continue;
        for (std::string p; fields >> p;)
            f.phones.push_back(p);
        if (f.phones.empty()) {
            error =
                "line " + std::to_string(line) + ": the filler " + f.spelling + " has no phones";
            out.clear();
            return false;
        }
        out.push_back(std::move(f));
    }
    return true;
}

namespace {
namespace real_vocabulary {

// The pronunciations of a dictionary entry in the transducer's phones;
// those with a phone the model lacks or more than 62 phones are counted
// and left out.
std::vector<std::vector<unsigned char>> Pronounce(
    std::vector<std::vector<std::string>> const& entry, StackPhones const& phones,
    std::map<std::string, int> const& number, int& dropped)
{
    std::vector<std::vector<unsigned char>> out;
    for (auto const& pron : entry) {
        std::vector<unsigned char> p;
        // An empty pronunciation is also dropped and counted.
        bool ok = !pron.empty() && pron.size() <= 62;
        for (size_t i = 0; ok && i < pron.size(); ++i) {
            auto it = number.find(pron[i]);
            // The number must fit the unsigned char it is stored in, hence the limit of 256 beside
            // the model's own count.
            ok = it != number.end() && it->second > 0 && it->second < phones.count() &&
                 it->second < 256;
            if (ok) p.push_back(static_cast<unsigned char>(it->second));
        }
        if (ok)
            out.push_back(std::move(p));
        else
            ++dropped;
    }
    return out;
}

}  // namespace real_vocabulary
}  // namespace

bool BuildRealVocabulary(RealVocabularyInput const& input, StaticVocabularyPackage& vocabulary,
                         RealVocabularyReport& report, std::string& error)
{
    report = RealVocabularyReport();
    if (!input.phones || input.phones->count() < 2 || !input.dictionary || !input.lm ||
        input.lm->words.size() != input.lm->tokens.size()) {
        error =
            "the vocabulary needs the transducer's phones, a dictionary and the language "
            "model's words with their tokens";
        return false;
    }
    StackPhones const& phones = *input.phones;
    std::map<std::string, int> number;
    // Phone 0 is left out, so no pronunciation can name it. If a name occurs twice, emplace keeps
    // the lower number.
    for (int p = 1; p < phones.count(); ++p)
        number.emplace(phones.names[size_t(p)], p);

    // Keeps a word and its token together while the entries are sorted.
    struct Entry {
        VocabularyWord word;
        int32_t token = 0;
    };
    std::vector<Entry> entries;
    std::set<std::string> fillerNames;
    for (FillerWord const& f : input.fillers) {
        if (f.spelling == kSentenceStart || f.spelling == kSentenceEnd ||
            fillerNames.count(f.spelling))
            continue;
        Entry e;
        e.word.spelling = f.spelling;
        e.word.flags = int32_t(kFillerWordFlags);
        e.word.pronunciations =
            real_vocabulary::Pronounce({f.phones}, phones, number, report.dropped_pronunciations);
        // The spelling is recorded only after this test, so a filler that can't be pronounced
        // leaves its name free for a later filler or a language model word.
        if (e.word.pronunciations.empty()) continue;
        // A filler of the silence phone alone is the silence word: its
        // phone is the silence word's.
        std::vector<unsigned char>& first = e.word.pronunciations[0];
        if (phones.silence_word > 0 && first.size() == 1 && int(first[0]) == phones.silence)
            first[0] = static_cast<unsigned char>(phones.silence_word);
        e.token = kTransparentClass;
        fillerNames.insert(f.spelling);
        entries.push_back(std::move(e));
        ++report.fillers;
    }
    int32_t boundary = -1;
    LanguageModelWords const& lm = *input.lm;
    for (size_t i = 1; i < lm.words.size(); ++i) {
        std::string const& spelling = lm.words[i];
        if (spelling == kSentenceStart) continue;
        // Counts the sentence end, words shadowed by fillers and unpronounced words too, so this
        // can exceed the number of words loaded.
        ++report.lm_words;
        if (spelling == kSentenceEnd) {
            boundary = lm.tokens[i];
            Entry e;
            e.word.spelling = spelling;
            e.word.flags = int32_t(kBoundaryWordFlags);
            // The boundary gets no pronunciations and so adds no lexeme.
            e.word.bare = true;
            e.token = lm.tokens[i];
            entries.push_back(std::move(e));
            continue;
        }
        // A filler wins over a language model word of the same spelling and keeps its transparent
        // class.
        if (fillerNames.count(spelling)) continue;
        auto const* entry = input.dictionary->find(spelling);
        Entry e;
        if (entry)
            e.word.pronunciations =
                real_vocabulary::Pronounce(*entry, phones, number, report.dropped_pronunciations);
        // Covers both a word missing from the dictionary and one whose pronunciations were all
        // dropped.
        if (e.word.pronunciations.empty()) {
            ++report.unpronounced;
            if (report.unpronounced_examples.size() < 10)
                report.unpronounced_examples.push_back(spelling);
            continue;
        }
        e.word.spelling = spelling;
        e.token = lm.tokens[i];
        entries.push_back(std::move(e));
    }
    if (boundary < 1) {
        error = "the language model has no sentence boundary \"</s>\"";
        return false;
    }
    // Fillers and the boundary alone are not enough: with 3 fillers, 4 entries fail and 5 pass.
    if (entries.size() <= size_t(report.fillers) + 1) {
        error = "no word of the language model has a pronunciation in the dictionary";
        return false;
    }
    // Word 0 is reserved, as the store's token 0 (the unknown word) and a
    // grammar's word 0 are: the empty spelling, no lexeme.  The language
    // model looks for its boundary from word 1 on.
    entries.emplace_back();
    // Word numbers: ascending spelling, as the vocabulary numbers them.
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        // strcmp orders by byte value, so "Z" comes before "a", and the reserved empty spelling
        // goes ahead of all nonempty ones.
        return std::strcmp(a.word.spelling.c_str(), b.word.spelling.c_str()) < 0;
    });
    VocabularyOptions options;
    options.phone_count = phones.count();
    options.silence_phone = phones.silence;
    options.type = "text";
    options.pool_prefix = input.pool;
    // This is the boundary's token from the store, not its word number after sorting.
    options.language_model.boundary = boundary;
    options.language_model.store = input.store;
    std::vector<VocabularyWord> words;
    words.reserve(entries.size());
    for (Entry& e : entries) {
        // Classes are pushed in sorted order, so class i belongs to word i. A word with 3
        // pronunciations adds 3 lexemes and 2 variants, counted before the word is moved away.
        options.language_model.classes.push_back(e.token);
        report.lexemes += int(e.word.pronunciations.size());
        if (e.word.pronunciations.size() > 1)
            report.variants += int(e.word.pronunciations.size()) - 1;
        words.push_back(std::move(e.word));
    }
    // Leaves out the reserved word 0 but includes the boundary and the fillers.
    report.words = int(words.size()) - 1;
    vocabulary.load(std::move(words), options);
    // An empty tree is how a failed load shows. By now the package has been changed, unlike on the
    // earlier failures.
    if (vocabulary.tree.empty()) {
        error =
            "the fast-match tree of the vocabulary cannot be written (a top-level subtree "
            "beyond 131070 words)";
        return false;
    }
    error.clear();
    return true;
}

}  // namespace kado_tools
