// Spelling-tree files and their baseform files, for the tests, the fuzz
// seeds and the benchmarks: words sorted by their bytes, front-coded per
// first letter, with an index by first letter.
#ifndef KADO_TOOLS_SPELLING_TREE_WRITER_H
#define KADO_TOOLS_SPELLING_TREE_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace kado_tools {

struct SpellingTreeWord {
    std::string spelling;         // non-empty; every byte above the marker cap
    std::vector<uint8_t> phones;  // at most 255
    std::string text;             // version -4: the text after the phones
    bool withBaseform = true;     // false: record offset 0
};

struct SpellingTreeFiles {
    std::string tree;
    std::string baseforms;  // empty for version -2
    // Offset of each word's record in the baseform file (0 when none), in
    // the order of the words given.
    std::vector<int32_t> offsets;
};

// Version -2, -3 or -4; markerCap is the highest marker value (2 to 31
// for words of letters).  The words are sorted (stable: duplicates keep
// their order); the baseform file starts with one pad byte, so that no
// record sits at offset 0.
SpellingTreeFiles WriteSpellingTree(const std::vector<SpellingTreeWord>& words, int version,
                                    int markerCap = 31);

// Writes bytes to path; false when the file cannot be written.
bool WriteSpellingTreeFile(const std::string& path, const std::string& bytes);

}  // namespace kado_tools

#endif
