// The vocabulary package file of a static stack-decoder vocabulary: a
// package image (chunk tree) holding
//   - the parameter text ("package_type", "Vocabulary-Type", the baseform
//     pool's text keys, ...),
//   - the named component "vocabulary_header" (VocabularyImageHeader below),
//   - the named components "lexeme_to_word", "lexeme_to_baseform",
//     "word_flags" and, when the header counts them, "vocabulary_offsets"
//     (int32 little-endian), "spellings" (bytes) and "fmc" (the fast-match
//     tree buffer, int32 words),
//   - the baseform pool's objects under "BsfPool.Standard_Baseforms.".
//
// The reader checks the image and every table against the header and gives
// the vocabulary's parameter set: ".data" entries typed "int*" and "char*"
// pointing into the image (nothing is copied), ".length" entries in
// entries for the int tables and in bytes for "spellings" and "fmc", the
// pool's entries and the package object builder.  The image must outlive
// the set and everything defined from it.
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

// The payload of "vocabulary_header", little-endian.
struct VocabularyImageHeader {
    char magic[8];            // "KADOVOCB"
    int32_t version;          // 1
    int32_t lexeme_entries;   // entries of "lexeme_to_word" and "lexeme_to_baseform"
    int32_t flag_count;       // entries of "word_flags"
    int32_t offset_count;     // entries of "vocabulary_offsets"; 0: none
    int32_t spellings_bytes;  // bytes of "spellings" (its padding excluded)
    int32_t tree_bytes;       // bytes of "fmc"; 0: no package tree
};
static_assert(sizeof(VocabularyImageHeader) == 32, "eight 4-byte fields");
static_assert(offsetof(VocabularyImageHeader, version) == 8, "version after the magic");
static_assert(offsetof(VocabularyImageHeader, tree_bytes) == 28, "tree size last");

constexpr char kVocabularyImageMagic[9] = "KADOVOCB";
constexpr int32_t kVocabularyImageVersion = 1;

// A vocabulary package read from its image.
class VocabularyPackage {
public:
    VocabularyPackage() = default;
    VocabularyPackage(VocabularyPackage const&) = delete;
    VocabularyPackage& operator=(VocabularyPackage const&) = delete;

    // Reads the image of size bytes (4-byte aligned, kept by the caller);
    // false with the reason in error, and the set left empty.
    bool read(void const* image, size_t size, std::string& error);
    // Reads the file at path into an image of its own and reads that; false
    // with the reason in error.
    bool load(std::string const& path, std::string& error);

    Kado::ParamSet params;
    VocabularyImageHeader header = {};

private:
    Kado::PackageObjectBuilder builderM;
    std::vector<uint32_t> imageM;  // the file's image, when loaded
};

}  // namespace kado_tools

#endif
