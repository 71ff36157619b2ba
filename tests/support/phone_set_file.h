// Small phone definition files built in memory, in either byte order, for
// the tests and the fuzz seeds of the phonetic readers.
#ifndef KADO_TESTS_PHONE_SET_FILE_H
#define KADO_TESTS_PHONE_SET_FILE_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kado_test {

// Builds a phone definition file as a byte string, so tests can feed readers a small input without
// touching disk. BuildPhoneSetFile turns a layout into a header, a block of counts, the base
// names, a context tree, the phone records and the state sequences, in that order. Numbers go
// through PutWord in the chosen byte order, while the phone records' context fields are single
// bytes. The offsets it reports let a caller alter one field afterwards with PatchWord. The layout
// is not checked, so an inconsistent one is written as given.
struct PhoneSetLayout {
    std::vector<std::string> bases{"SIL", "A", "B"};
    int32_t silence = 0;
    int32_t states = 3;
    int32_t tied = 12;
    int32_t base_tied = 9;
    int32_t tmats = 3;
    struct Phone {
        // Word position (0 internal, 1 begin, 2 end, 3 single), base, left,
        // right; -1 contexts for a base phone.
        int32_t position, base, left, right;
        int32_t tmat, sequence;
    };
    // Base phones first, in base order, then the triphones.
    std::vector<Phone> phones{{0, 0, -1, -1, 0, 0}, {0, 1, -1, -1, 1, 1}, {0, 2, -1, -1, 2, 2},
                              {1, 1, 0, 2, 1, 3},   {2, 2, 1, 0, 2, 4},   {3, 1, 0, 0, 1, 3},
                              {0, 1, 2, 2, 1, 3}};
    // With the default phones, ids 3, 5 and 6 all carry sequence 3, so they share the entries 9,
    // 10, 5.
    std::vector<std::vector<int16_t>> sequences{
        {0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 5}, {6, 11, 8}};
};

// Where the parts of a built file start.
struct PhoneSetOffsets {
    // Byte positions from the start of the file; entries points at the entry count, not at the
    // first entry.
    size_t counts = 0, tree = 0, phones = 0, entries = 0;
};

// Appends the low bytes of v; bytes must not exceed 4, the width of v. For 0x0102 in two bytes,
// big gives 01 02 and little gives 02 01.
inline void PutWord(std::string& out, uint32_t v, int bytes, bool big)
{
    for (int i = 0; i < bytes; ++i) {
        int const shift = big ? 8 * (bytes - 1 - i) : 8 * i;
        out.push_back(char((v >> shift) & 0xff));
    }
}

// Overwrites in place with the same width, so later offsets stay valid as long as the word lies
// wholly inside the file.
inline void PatchWord(std::string& file, size_t at, uint32_t v, int bytes, bool big)
{
    std::string word;
    PutWord(word, v, bytes, big);
    file.replace(at, size_t(bytes), word);
}

inline std::string BuildPhoneSetFile(PhoneSetLayout const& layout, bool big,
                                     PhoneSetOffsets* offsets = nullptr)
{
    PhoneSetOffsets at;
    std::string out("BMDF");
    PutWord(out, 1, 4, big);
    std::string const description = "BEGIN FILE FORMAT DESCRIPTION\nEND FILE FORMAT DESCRIPTION\n";
    PutWord(out, uint32_t(description.size() + 1), 4, big);
    out += description;
    out.push_back('\0');

    // The tree: 4 word positions, each with every base, then the lefts and
    // rights of the triphones under it; children laid contiguously.
    struct Node {
        int16_t context, children;
        // Index of the first child for an inner node, phone id for a leaf, -1 when there is
        // neither.
        int32_t value;
        int level;
        int32_t path[4];
    };
    std::vector<Node> nodes;
    size_t const nBase = layout.bases.size();
    for (int w = 0; w < 4; ++w)
        nodes.push_back(Node{int16_t(w), 0, -1, 0, {w, 0, 0, 0}});
    // The vector grows while it is walked, which yields breadth-first order: by default 4
    // positions, 12 bases, 4 lefts and 4 rights, 24 nodes.
    for (size_t i = 0; i < nodes.size(); ++i) {
        // A copy, because the push_back below may reallocate the vector; results are therefore
        // written through nodes[i].
        Node node = nodes[i];
        std::vector<int32_t> children;
        if (node.level == 0) {
            for (size_t b = 0; b < nBase; ++b)
                children.push_back(int32_t(b));
        } else if (node.level < 3) {
            for (PhoneSetLayout::Phone const& p : layout.phones) {
                // Base phones have no contexts and get no leaf.
                if (p.left < 0 || p.position != node.path[0] || p.base != node.path[1]) continue;
                if (node.level == 2 && p.left != node.path[2]) continue;
                int32_t const c = node.level == 1 ? p.left : p.right;
                // Triphones sharing a left context share one node.
                if (std::find(children.begin(), children.end(), c) == children.end())
                    children.push_back(c);
            }
        } else {
            // The scan runs to the end, so the last of several identical triphones gives the id.
            for (size_t id = 0; id < layout.phones.size(); ++id) {
                PhoneSetLayout::Phone const& p = layout.phones[id];
                if (p.left >= 0 && p.position == node.path[0] && p.base == node.path[1] &&
                    p.left == node.path[2] && p.right == node.path[3])
                    nodes[i].value = int32_t(id);
            }
            continue;
        }
        nodes[i].children = int16_t(children.size());
        // Taken before the children are appended, so it is the first one's index: position 0 gets
        // 4, position 1 gets 7.
        nodes[i].value = children.empty() ? -1 : int32_t(nodes.size());
        for (int32_t c : children) {
            Node child{int16_t(c), 0, -1, node.level + 1, {0, 0, 0, 0}};
            std::copy(node.path, node.path + 4, child.path);
            child.path[node.level + 1] = c;
            nodes.push_back(child);
        }
    }

    at.counts = out.size();
    for (int32_t v : {int32_t(nBase), int32_t(layout.phones.size()), layout.states,
                      layout.base_tied, layout.tied, layout.tmats, int32_t(layout.sequences.size()),
                      int32_t(3), int32_t(nodes.size()), layout.silence})
        PutWord(out, uint32_t(v), 4, big);
    size_t const names = out.size();
    for (std::string const& b : layout.bases) {
        out += b;
        out.push_back('\0');
    }
    // Padding is counted from the first name, not from the file start; the default names take 8
    // bytes and need none.
    while ((out.size() - names) % 4)
        out.push_back('\0');
    at.tree = out.size();
    for (Node const& n : nodes) {
        PutWord(out, uint16_t(n.context), 2, big);
        PutWord(out, uint16_t(n.children), 2, big);
        PutWord(out, uint32_t(n.value), 4, big);
    }
    at.phones = out.size();
    for (PhoneSetLayout::Phone const& p : layout.phones) {
        PutWord(out, uint32_t(p.sequence), 4, big);
        PutWord(out, uint32_t(p.tmat), 4, big);
        // A base phone's -1 contexts are stored as 0, as is its position.
        out.push_back(char(p.left < 0 ? 0 : p.position));
        out.push_back(char(p.base));
        out.push_back(char(p.left < 0 ? 0 : p.left));
        out.push_back(char(p.left < 0 ? 0 : p.right));
    }
    at.entries = out.size();
    // Matches what follows only if each sequence has exactly states entries; 5 times 3 gives 15 by
    // default.
    PutWord(out, uint32_t(layout.sequences.size() * size_t(layout.states)), 4, big);
    for (auto const& s : layout.sequences)
        for (int16_t v : s)
            PutWord(out, uint16_t(v), 2, big);
    if (offsets) *offsets = at;
    return out;
}

}  // namespace kado_test

#endif
