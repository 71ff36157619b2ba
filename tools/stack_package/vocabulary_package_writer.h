// Writers of the stack decoder's vocabulary packages for the tests,
// benchmarks and fuzz seeds:
//   - the fast-match tree of a package ("fmc.data"): header, tree words in
//     depth-first order (shared prefixes sharing nodes, siblings in
//     ascending unsigned phone order, equal phone strings in lexeme order),
//     end word; format version 5;
//   - a static vocabulary: words with their pronunciations and flags
//     become the baseform pool (one entry a pronunciation), the lexeme
//     tables, the word flags, the spellings with their offsets and the
//     tree, published as ".data" ("int*", "char*") and ".length" entries
//     beside the pool's own entries;
//   - the vocabulary package file of such a vocabulary: the package image
//     that the engine driver's VocabularyPackage reads back into that set.
//
// Not linked into the product.
#ifndef KADO_TOOLS_VOCABULARY_PACKAGE_WRITER_H
#define KADO_TOOLS_VOCABULARY_PACKAGE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "baseform_pool_writer.h"
#include "param_set_kado.h"

namespace kado_tools {

struct TreeEntry {
    int lexeme = 0;
    std::vector<unsigned char> phones;  // 1 to 62 phones
};

// The package tree of the entries; empty when a top-level subtree would
// pass 131070 words (the writer does not split) or a phone string is empty
// or longer than 62 phones.
std::vector<int32_t> FmTreeWords(std::vector<TreeEntry> entries, int numLexemes, int phoneCount,
                                 int silencePhone);

struct VocabularyWord {
    std::string spelling;
    std::vector<std::vector<unsigned char>> pronunciations;
    int32_t flags = 0;  // the flags of each of its lexemes
    // Instead of pronunciations, one lexeme without baseform (-1), outside
    // the tree: a word that the decoder enters by itself, not by matching
    // speech (the sentence boundary).
    bool bare = false;
};

// The vocabulary's language model as its package names it: the class table
// (the token of each word number, ascending spelling order, as many
// entries as the caller gives) and the n-gram store's files beside the
// package file, stem + ".idx", ".dat", ".lam" and ".icl" (the converter's
// names).  No classes: no language model.
struct VocabularyLanguageModel {
    std::vector<int32_t> classes;
    int32_t boundary = -1;  // the sentence-boundary token
    std::string store;      // the files' stem, a plain file name
};

struct VocabularyOptions {
    int pool = 0;  // the number the cloud gives the vocabulary's pool
    int phone_count = 0;
    int silence_phone = 0;
    std::string type = "text";  // "Vocabulary-Type"
    std::string pool_prefix = "vocab";
    VocabularyLanguageModel language_model;
};

// The language model's text keys of a package (under "language_model."),
// as the package file's text holds them; empty without classes.
std::string LanguageModelText(VocabularyLanguageModel const& lm);

// A static vocabulary package.  Words are numbered in ascending spelling
// order (the order of the word list); lexemes from 1 in word order, lexeme 0
// reserved.  The language model's class table and text keys are published
// too (its store's tables are not: the package file only names them).  The tables live here: keep
// the package while its entries are used.
struct StaticVocabularyPackage {
    void load(std::vector<VocabularyWord> words, VocabularyOptions const& options);
    // The vocabulary package file of what load made (layout in
    // vocabulary_package.h), 4-byte words; its byte size is 4 times theirs.
    std::vector<uint32_t> image() const;

    VocabularyOptions options;

    PoolPackage pool;
    std::vector<VocabularyWord> words;  // in word-number order
    std::vector<int32_t> lexeme_to_word, lexeme_to_baseform, word_flags, offsets, tree;
    std::string spellings;
    Kado::ParamSet params;
};

}  // namespace kado_tools

#endif
