/*
 * Turns a word list into the bytes of a front-coded tree and of its baseform records, all in
 * memory; saving them is a separate call. The records are built first, because the tree stores
 * their offsets. The words are then visited through sorted indices, one first letter at a time, so
 * the offsets can still be returned in the caller's order.
 */
#include "spelling_tree_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace kado_tools {

namespace {

void putInt32(std::string& out, int32_t value)
{
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

void putInt32At(std::string& out, size_t at, int32_t value) { std::memcpy(&out[at], &value, 4); }

}  // namespace

SpellingTreeFiles WriteSpellingTree(const std::vector<SpellingTreeWord>& words, int version,
                                    int markerCap)
{
    SpellingTreeFiles files;
    const bool withOffsets = version != -2;
    files.offsets.assign(words.size(), 0);
    if (withOffsets) {
        files.baseforms.push_back('\0');
        for (size_t i = 0; i < words.size(); ++i) {
            const SpellingTreeWord& word = words[i];
            if (!word.withBaseform) continue;
            files.offsets[i] = (int32_t)files.baseforms.size();
            // The count takes one byte, hence the limit of 255 phones; size() + 1 below takes in
            // the text's ending zero.
            files.baseforms.push_back((char)word.phones.size());
            files.baseforms.append(word.phones.begin(), word.phones.end());
            if (version == -4) files.baseforms.append(word.text.c_str(), word.text.size() + 1);
        }
    }

    std::vector<size_t> order(words.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return words[a].spelling < words[b].spelling; });

    int first = 0;
    int last = -1;
    if (!order.empty()) {
        first = (unsigned char)words[order.front()].spelling[0];
        last = (unsigned char)words[order.back()].spelling[0];
    }
    // One entry per letter from first to last, used or not, plus a closing one for the end of the
    // tree: 'a' to 'c' gives 4, an empty list 1.
    const int entries = last - first + 2 > 0 ? last - first + 2 : 0;
    std::string& tree = files.tree;
    char header[6];
    int16_t v = (int16_t)version;
    int16_t n = (int16_t)entries;
    std::memcpy(header, &v, 2);
    std::memcpy(header + 2, &n, 2);
    header[4] = (char)first;
    header[5] = (char)markerCap;
    tree.append(header, 6);
    const size_t indexAt = tree.size();
    tree.append((size_t)entries * 4, '\0');

    const size_t offsetBytes = withOffsets ? 4 : 0;
    size_t k = 0;
    for (int letter = first; letter <= last; ++letter) {
        putInt32At(tree, indexAt + 4 * (size_t)(letter - first), (int32_t)tree.size());
        const std::string* previous = nullptr;
        int32_t previousOffset = 0;
        while (k < order.size() && (unsigned char)words[order[k]].spelling[0] == letter) {
            const SpellingTreeWord& word = words[order[k]];
            size_t shared = 0;
            if (previous)
                while (shared < previous->size() && shared < word.spelling.size() &&
                       (*previous)[shared] == word.spelling[shared])
                    ++shared;
            // The marker is the shared length plus one, so "cat" after "car" is stored as 3 and
            // "t". With a cap of 2 it is 2 and "at": the rest starts at marker - 1, so capping
            // only repeats bytes.
            size_t marker = std::min(shared + 1, (size_t)markerCap);
            tree.push_back((char)marker);
            // An offset follows the marker that ends its word, so it belongs to the word before;
            // the first in a block is 0.
            if (offsetBytes) putInt32(tree, previousOffset);
            tree.append(word.spelling, marker - 1, std::string::npos);
            previous = &word.spelling;
            previousOffset = files.offsets[order[k]];
            ++k;
        }
        // The block's last word has no successor to carry its offset, so a closing marker does.
        if (previous && offsetBytes) {
            tree.push_back('\1');
            putInt32(tree, previousOffset);
        }
    }
    if (entries > 0) putInt32At(tree, indexAt + 4 * (size_t)(entries - 1), (int32_t)tree.size());
    return files;
}

bool WriteSpellingTreeFile(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Closing flushes buffered bytes and can fail too; it comes first so that the file is closed
    // even after a short write.
    return std::fclose(file) == 0 && ok;
}

}  // namespace kado_tools
