// Writers of the stack decoder's vocabulary packages.
#include "vocabulary_package_writer.h"

#include <algorithm>
#include <cstring>

#include "packagemngr_kado.h"
#include "stack_package.h"
#include "vocabulary_package.h"

namespace kado_tools {

namespace {
namespace vocabulary_package_writer {

// The n-gram store's tables and the suffixes of their files.
char const* const kStoreFiles[][2] = {{"lm_ngram_index", ".idx"},
                                      {"lm_ngram_data", ".dat"},
                                      {"lm_lambdas", ".lam"},
                                      {"lm_in_class_probs", ".icl"}};

}  // namespace vocabulary_package_writer
}  // namespace

using vocabulary_package_writer::kStoreFiles;

// Writes the entries as a prefix tree in depth-first order, one word per phone node and one per
// lexeme. Lexeme 1 with phones 1 2 and lexeme 2 with phones 1 3 give the words 2049, 514, 770,
// 515, 1281: phone 1, phone 2, leaf 1, phone 3, leaf 2. An empty result means the entries were
// refused.
std::vector<int32_t> FmTreeWords(std::vector<TreeEntry> entries, int numLexemes, int phoneCount,
                                 int silencePhone)
{
    for (TreeEntry const& e : entries)
        if (e.phones.empty() || e.phones.size() > 62) return {};
    // Each entry is compared only with the one before it, so entries with a common beginning must
    // be neighbours. A shorter pronunciation sorts before its extensions.
    std::stable_sort(entries.begin(), entries.end(), [](TreeEntry const& a, TreeEntry const& b) {
        if (a.phones != b.phones) return a.phones < b.phones;  // unsigned bytes
        return a.lexeme < b.lexeme;
    });
    std::vector<uint32_t> t;
    int open[64];
    size_t prevLeaf = 0;
    TreeEntry const* prev = nullptr;
    auto close = [&](int from, int to) {
        // A phone word holds, from bit 9 up, the number of words below it, known only once the
        // last of them is written. In the example phone 1 has 4 words below it: 4 << 9 | 1 = 2049.
        for (int d = from; d >= to; --d)
            t[size_t(open[d])] |= uint32_t(int(t.size()) - open[d] - 1) << 9;
    };
    for (TreeEntry const& e : entries) {
        int common = 0;
        if (prev) {
            while (common < int(std::min(prev->phones.size(), e.phones.size())) &&
                   prev->phones[size_t(common)] == e.phones[size_t(common)])
                ++common;
            // The low bits of a leaf tell how many phones the next entry shares, plus 1: from 1 2
            // to 1 3 that is 2. With at most 62 phones the value stays below the leaf mark 0x100.
            t[prevLeaf] |= uint32_t(common + 1);
            close(int(prev->phones.size()) - 1, common);
        }
        // Shared phones keep their open nodes. An entry with the same phones as the previous one
        // adds only its leaf.
        for (int d = common; d < int(e.phones.size()); ++d) {
            open[d] = int(t.size());
            t.push_back(e.phones[size_t(d)]);
        }
        prevLeaf = t.size();
        t.push_back((uint32_t(e.lexeme) << 9) | 0x100u);
        prev = &e;
        // The limit counts the words since the current first phone was opened, not those of the
        // whole tree.
        if (int(t.size()) - open[0] > 131070) return {};
    }
    if (prev) {
        // Nothing follows the last entry, so its leaf gets 1, as if no phone were shared, and all
        // open phones are closed.
        t[prevLeaf] |= 1u;
        close(int(prev->phones.size()) - 1, 0);
    }
    // Without entries the word count is 0 and the fifth number -1. The result still has nine
    // numbers, which keeps it distinct from a refusal.
    std::vector<int32_t> out = {
        numLexemes, int32_t(t.size()), phoneCount, silencePhone, int32_t(t.size()) - 1, 0, 5, 1};
    for (uint32_t w : t)
        out.push_back(int32_t(w));
    out.push_back(0);
    return out;
}

void StaticVocabularyPackage::load(std::vector<VocabularyWord> list,
                                   VocabularyOptions const& options)
{
    // The position after this sort is the word number used in all tables below. Words of equal
    // spelling keep the caller's order.
    std::stable_sort(list.begin(), list.end(),
                     [](VocabularyWord const& a, VocabularyWord const& b) {
                         return std::strcmp(a.spelling.c_str(), b.spelling.c_str()) < 0;
                     });
    words = std::move(list);
    this->options = options;
    // Lexeme 0 is a filler: it names word 0 and has no baseform, so real lexemes start at 1.
    lexeme_to_word = {0};
    lexeme_to_baseform = {-1};
    word_flags = {0};
    offsets.clear();
    spellings.clear();
    std::vector<Pronunciation> prons;
    std::vector<TreeEntry> entries;
    for (size_t w = 0; w < words.size(); ++w) {
        offsets.push_back(int32_t(spellings.size()));
        spellings += words[w].spelling;
        spellings += '\0';
        // A bare word gets one lexeme with neither baseform nor tree entry; its pronunciations are
        // ignored.
        if (words[w].bare) {
            lexeme_to_word.push_back(int32_t(w));
            lexeme_to_baseform.push_back(-1);
            word_flags.push_back(words[w].flags);
            continue;
        }
        for (auto const& phones : words[w].pronunciations) {
            int const lexeme = int(lexeme_to_word.size());
            lexeme_to_word.push_back(int32_t(w));
            // The low 20 bits are the pronunciation's index in prons, so this must come before the
            // push_back below. Pool 1 and the third pronunciation give 1 << 20 | 2 = 1048578.
            lexeme_to_baseform.push_back(int32_t((options.pool << 20) | int(prons.size())));
            word_flags.push_back(words[w].flags);
            prons.push_back({words[w].spelling, "", phones});
            entries.push_back({lexeme, phones});
        }
    }
    // The last lexeme names the highest word.
    if (!words.empty() && lexeme_to_word.back() != int32_t(words.size() - 1)) {
        // Reached when the highest word got no lexeme of its own. With 3 words and the last lexeme
        // on word 1, one more is added for word 2.
        lexeme_to_word.push_back(int32_t(words.size() - 1));
        lexeme_to_baseform.push_back(-1);
        word_flags.push_back(0);
    }
    // Built after the closing lexeme, so that the lexeme count includes it.
    tree = FmTreeWords(entries, int(lexeme_to_word.size()), options.phone_count,
                       options.silence_phone);

    PoolPackageOptions poolOptions;
    poolOptions.file_prefix = options.pool_prefix;
    pool.load(prons, poolOptions);
    // The assignment replaces all entries, so it has to precede the inserts. The tables are
    // complete by now; growing one later could invalidate the pointer entered for it.
    params = pool.params;
    params.insert("package_type", "slm_stack");
    params.insert("Vocabulary-Type", options.type);
    params.insert("lexeme_to_word.data", "int*", lexeme_to_word.data());
    params.insert("lexeme_to_word.length", int(lexeme_to_word.size()));
    params.insert("lexeme_to_baseform.data", "int*", lexeme_to_baseform.data());
    params.insert("lexeme_to_baseform.length", int(lexeme_to_baseform.size()));
    params.insert("word_flags.data", "int*", word_flags.data());
    params.insert("word_flags.length", int(word_flags.size()));
    params.insert("vocabulary_offsets.data", "int*", offsets.data());
    params.insert("vocabulary_offsets.length", int(offsets.size()));
    params.insert("spellings.data", "char*", static_cast<void const*>(spellings.data()));
    params.insert("spellings.length", int(spellings.size()));
    if (!tree.empty()) {
        params.insert("fmc.data", "int*", tree.data());
        // This length is in bytes, while the other int tables give their number of elements. A
        // refused tree gets no entries at all.
        params.insert("fmc.length", int(tree.size() * 4));
    }
    // Uses the member copy, not the parameter: the entry for the classes points into it and must
    // stay valid after the caller's options are gone.
    VocabularyLanguageModel const& lm = this->options.language_model;
    if (!lm.classes.empty()) {
        std::string const p = "language_model.0.";
        params.insert("language_model.number_of_language_models", 1);
        params.insert(p + "lm_type", "Trigram");
        params.insert(p + "lm_model", "3-gram");
        params.insert(p + "lm_sentence_boundary_number", int(lm.boundary));
        params.insert(p + "lm_number_of_inclass_words", 0);
        for (auto const& f : kStoreFiles)
            params.insert(p + f[0] + ".file_name", lm.store + f[1]);
        params.insert("language_model.0.lm_class_of_word.data", "int*", lm.classes.data());
        params.insert("language_model.0.lm_class_of_word.length", int(lm.classes.size()));
    }
}

// Gives as text the same settings that load() inserts one by one, so a change to either belongs in
// both. The class table is not text; image() adds it as a component.
std::string LanguageModelText(VocabularyLanguageModel const& lm)
{
    if (lm.classes.empty()) return std::string();
    std::string const p = "language_model.0.";
    std::string text = "language_model.number_of_language_models = 1;\n";
    text += p + "lm_type = \"Trigram\";\n";
    text += p + "lm_model = \"3-gram\";\n";
    text += p + "lm_sentence_boundary_number = " + std::to_string(lm.boundary) + ";\n";
    text += p + "lm_number_of_inclass_words = 0;\n";
    for (auto const& f : kStoreFiles)
        text += p + f[0] + ".file_name = \"" + lm.store + f[1] + "\";\n";
    return text;
}

// Packs the tables left by the last load(), which must have run before. Nothing in the package is
// changed.
std::vector<uint32_t> StaticVocabularyPackage::image() const
{
    VocabularyImageHeader header = {};
    std::memcpy(header.magic, kVocabularyImageMagic, 8);
    header.version = kVocabularyImageVersion;
    header.lexeme_entries = int32_t(lexeme_to_word.size());
    header.flag_count = int32_t(word_flags.size());
    header.offset_count = int32_t(offsets.size());
    header.spellings_bytes = int32_t(spellings.size());
    // Counted in bytes like the spellings; the other table sizes are numbers of elements.
    header.tree_bytes = int32_t(tree.size() * 4);
    header.class_entries = int32_t(options.language_model.classes.size());

    std::string const prefix = "BsfPool.Standard_Baseforms";
    std::string text = "package_type = \"slm_stack\";\n";
    text += "Vocabulary-Type = \"" + options.type + "\";\n";
    text += prefix + ".File-Prefix = \"" + options.pool_prefix + "\";\n";
    text += prefix + ".Alphabet = \"R\";\n";
    text += prefix + ".Codepage = 0;\n";
    text += LanguageModelText(options.language_model);

    Kado::PackageBuilder package;
    package.addParamString(text, nullptr);
    package.copyComponent("LIST", &header, int(sizeof header), "vocabulary_header");
    auto ints = [&](char const* name, std::vector<int32_t> const& table) {
        // An empty table adds no component; its size in the header is then 0.
        if (!table.empty())
            package.copyComponent("LIST", table.data(), int(table.size() * 4), name);
    };
    ints("lexeme_to_word", lexeme_to_word);
    ints("lexeme_to_baseform", lexeme_to_baseform);
    ints("word_flags", word_flags);
    ints("vocabulary_offsets", offsets);
    package.copyComponent("LIST", spellings.data(), int(spellings.size()), "spellings");
    ints("fmc", tree);
    ints("lm_class_of_word", options.language_model.classes);
    // The pool's objects go under the same prefix as the pool settings in the text above.
    AddTransducer(package, pool.objects, prefix);
    std::vector<uint32_t> out(size_t(package.size()) / 4, 0u);
    package.dump(out.data(), package.size());
    return out;
}

}  // namespace kado_tools
