// The vocabulary package file of a static stack-decoder vocabulary: a
// package image (chunk tree) holding
//   - the parameter text ("package_type", "Vocabulary-Type", the baseform
//     pool's text keys, ...),
//   - the named component "vocabulary_header" (VocabularyImageHeader below),
//   - the named components "lexeme_to_word", "lexeme_to_baseform",
//     "word_flags" and, when the header counts them, "vocabulary_offsets"
//     (int32 little-endian), "spellings" (bytes) and "fmc" (the fast-match
//     tree buffer, int32 words),
//   - the baseform pool's objects under "BsfPool.Standard_Baseforms.",
//   - from version 2, when the header counts it, the named component
//     "lm_class_of_word" (int32 per word: the language-model token of each
//     vocabulary word number) and the language model's text keys under
//     "language_model." ("number_of_language_models", "0.lm_type", the
//     sentence boundary, ...), among them the names of the n-gram store's
//     files "0.lm_ngram_index.file_name", "0.lm_ngram_data.file_name",
//     "0.lm_lambdas.file_name" and "0.lm_in_class_probs.file_name": plain
//     names of files beside the package file.
//
// The reader checks the image and every table against the header and gives
// the vocabulary's parameter set: ".data" entries typed "int*" and "char*"
// pointing into the image (nothing is copied), ".length" entries in
// entries for the int tables and in bytes for "spellings" and "fmc", the
// pool's entries and the package object builder; the class table as
// "language_model.0.lm_class_of_word".  The image must outlive the set and
// everything defined from it.  Loaded from a file, the package also maps
// the n-gram store's files its text names (read whole, kept here) into the
// language model's ".data" and ".length" entries.
//
// Not linked into the product.
#ifndef KADO_TOOLS_VOCABULARY_PACKAGE_H
#define KADO_TOOLS_VOCABULARY_PACKAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package_object_builder_kado.h"
#include "param_set_kado.h"

namespace kado_tools {

// The payload of "vocabulary_header", little-endian: 32 bytes in version 1,
// 36 (class_entries added) in version 2.
struct VocabularyImageHeader {
    char magic[8];            // "KADOVOCB"
    int32_t version;          // 1
    int32_t lexeme_entries;   // entries of "lexeme_to_word" and "lexeme_to_baseform"
    int32_t flag_count;       // entries of "word_flags"
    int32_t offset_count;     // entries of "vocabulary_offsets"; 0: none
    int32_t spellings_bytes;  // bytes of "spellings" (its padding excluded)
    int32_t tree_bytes;       // bytes of "fmc"; 0: no package tree
    int32_t class_entries;    // entries of "lm_class_of_word"; 0: none (version 2)
};
static_assert(sizeof(VocabularyImageHeader) == 36, "nine 4-byte fields");
static_assert(offsetof(VocabularyImageHeader, version) == 8, "version after the magic");
static_assert(offsetof(VocabularyImageHeader, tree_bytes) == 28, "tree size last of version 1");
static_assert(offsetof(VocabularyImageHeader, class_entries) == 32, "class table count after it");

constexpr char kVocabularyImageMagic[9] = "KADOVOCB";
constexpr int32_t kVocabularyImageVersion = 2;
// The header size of a version.
constexpr int VocabularyHeaderBytes(int32_t version) { return version == 1 ? 32 : 36; }

// A vocabulary package read from its image.
class VocabularyPackage {
public:
    VocabularyPackage() = default;
    VocabularyPackage(VocabularyPackage const&) = delete;
    VocabularyPackage& operator=(VocabularyPackage const&) = delete;

    // Reads the image of size bytes (4-byte aligned, kept by the caller);
    // false with the reason in error, and the set left empty.
    bool read(void const* image, size_t size, std::string& error);
    // Reads the file at path into an image of its own and reads that, then
    // maps the n-gram store's files that its text names, from the package
    // file's folder; false with the reason in error.
    bool load(std::string const& path, std::string& error);
    // Maps the store's files named by the package's text from folder dir
    // (see load); false with the reason (a name that is not a plain file
    // name, a missing or unreadable file, a size that is no whole number of
    // entries).  Does nothing when no language model is named.
    bool load_store(std::string const& dir, std::string& error);

    Kado::ParamSet params;
    VocabularyImageHeader header = {};

private:
    Kado::PackageObjectBuilder builderM;
    std::vector<uint32_t> imageM;  // the file's image, when loaded
    // The n-gram store's files, when mapped.
    std::vector<std::vector<uint32_t>> storeM;
};

}  // namespace kado_tools

#endif
