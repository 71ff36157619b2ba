// Dictionary compressor and expander.
//
// The dictionary (Tree) holds one entry per code 258 to 4095: its prefix and
// suffix codes, its reference count (how many entries name it) and its place
// in the recycling list, the entries in use that no entry names, oldest
// first.  Free entries are handed out in ascending order; once all are in
// use, each step recycles the oldest entry of the recycling list.  An entry
// on that list is named by no other, so recycling never changes another
// string, and the strings stay a graph without cycles.
//
// The compressor finds its longest matches in an index of the dictionary's
// strings: a tree of nodes (Discrim1, Discrim2) whose paths spell the strings
// over the input units (byte + 1), each edge spanning as many units as the
// strings below it share, so that a search reads each input unit once.  A
// node stands for the string of an occurrence in the input; the children of
// a node are found through the hash table Hash.  Equal strings share a node,
// and the longest match answers the earliest defined of them still in use.
#include "terse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

const int kEndCode = 0;
const int kFirstEntry = 258;  // codes below are literals
const int kCodes = 4096;
const int kListHead = kCodes;  // Tree[kListHead] anchors the recycling list
const uint16_t kNotInUse = 0xffff;
const int kTooLong = TERSE_MAX_STRING + 1;

// One code: literals keep only their length.
struct TreeEntry {
    uint16_t prefix;
    uint16_t suffix;
    uint16_t older;   // recycling list
    uint16_t newer;   // recycling list
    uint16_t refs;    // entries naming this one; kNotInUse for an entry not in use
    uint16_t length;  // bytes of the string, at most kTooLong
};

// The dictionary both directions build.
class Dictionary {
public:
    Dictionary()
    {
        for (int code = 0; code < kFirstEntry; ++code)
            Tree[code] = {0, 0, 0, 0, 1, uint16_t(code == kEndCode ? 0 : 1)};
        for (int code = kFirstEntry; code < kCodes; ++code)
            Tree[code] = {0, 0, 0, 0, kNotInUse, 0};
        Tree[kListHead].older = Tree[kListHead].newer = kListHead;
    }

    bool inUse(int code) const { return Tree[code].refs != kNotInUse; }
    const TreeEntry& operator[](int code) const { return Tree[code]; }

    // The entry for this step: the next free one, else the oldest of the
    // recycling list (*recycled true), taken out of use: the entries it named
    // lose a reference.  That list is never empty when every entry is in use,
    // since the newest entry defined is named by none.
    int take(bool* recycled)
    {
        if (nextFree_ < kCodes) {
            *recycled = false;
            return nextFree_++;
        }
        int entry = Tree[kListHead].newer;
        unlink(entry);
        Tree[entry].refs = kNotInUse;
        drop(Tree[entry].prefix);
        drop(Tree[entry].suffix);
        *recycled = true;
        return entry;
    }

    // Defines entry as the string of prev followed by the string of cur; it
    // joins the recycling list as its newest.
    void define(int entry, int prev, int cur)
    {
        gain(prev);
        gain(cur);
        TreeEntry& e = Tree[entry];
        e.prefix = (uint16_t)prev;
        e.suffix = (uint16_t)cur;
        e.refs = 0;
        e.length = (uint16_t)std::min(Tree[prev].length + Tree[cur].length, kTooLong);
        append(entry);
    }

private:
    // Literals count as named from the start and never change.
    void gain(int code)
    {
        if (code < kFirstEntry) return;
        if (Tree[code].refs == 0) unlink(code);
        ++Tree[code].refs;
    }

    void drop(int code)
    {
        if (code < kFirstEntry) return;
        if (--Tree[code].refs == 0) append(code);
    }

    void append(int code)
    {
        int newest = Tree[kListHead].older;
        Tree[code].older = (uint16_t)newest;
        Tree[code].newer = kListHead;
        Tree[newest].newer = (uint16_t)code;
        Tree[kListHead].older = (uint16_t)code;
    }

    void unlink(int code)
    {
        Tree[Tree[code].older].newer = Tree[code].newer;
        Tree[Tree[code].newer].older = Tree[code].older;
    }

    TreeEntry Tree[kCodes + 1];
    int nextFree_ = kFirstEntry;
};

// Where the bytes produced go: at most `limit` are stored, all are counted.
class ByteSink {
public:
    ByteSink(char* out, int limit) : out_(reinterpret_cast<unsigned char*>(out)), limit_(limit) {}

    void put(int byte)
    {
        if (OutputCount < limit_) out_[OutputCount] = (unsigned char)byte;
        ++OutputCount;
    }
    bool full() const { return OutputCount >= limit_; }
    void skip(int n) { OutputCount += n; }

    int result() const
    {
        if (OutputCount <= limit_) return (int)OutputCount;
        return (int)std::max<int64_t>(limit_ - OutputCount, INT_MIN + 1);
    }

private:
    unsigned char* out_;
    int64_t limit_;
    int64_t OutputCount = 0;
};

// Reads 12-bit codes, most significant bit first.  The bits left at the end
// of the input, right-aligned, make the last code; past the end, codes are 0.
class CodeReader {
public:
    CodeReader(const char* in, int size)
        : in_(reinterpret_cast<const unsigned char*>(in)), size_(size)
    {}

    int next()
    {
        int left = size_ - InputCount;
        if (left <= 0) return kEndCode;
        const unsigned char* p = in_ + InputCount;
        if (InputMask == 0x80) {  // at the start of a byte
            if (left == 1) {
                InputCount = size_;
                return p[0];
            }
            InputCount += 1;
            InputMask = 0x08;
            return p[0] << 4 | p[1] >> 4;
        }
        if (left == 1) {  // in the middle of the last byte
            InputCount = size_;
            return p[0] & 0x0f;
        }
        InputCount += 2;
        InputMask = 0x80;
        return (p[0] & 0x0f) << 8 | p[1];
    }

private:
    const unsigned char* in_;
    int size_;
    int InputCount = 0;    // bytes begun
    int InputMask = 0x80;  // the next bit within in_[InputCount]
};

// Writes 12-bit codes, most significant bit first, whole bytes only: a
// half-filled byte at the end is dropped.
class CodeWriter {
public:
    explicit CodeWriter(ByteSink& sink) : sink_(sink) {}

    void put(int code)
    {
        if (OutputMask == 0x80) {
            sink_.put(code >> 4);
            OutputValue = (code & 0x0f) << 4;
            OutputMask = 0x08;
        } else {
            sink_.put(OutputValue | code >> 8);
            sink_.put(code & 0xff);
            OutputMask = 0x80;
        }
    }

private:
    ByteSink& sink_;
    int OutputMask = 0x80;  // the next bit within the pending byte
    int OutputValue = 0;    // the pending byte's upper half
};

// ---------------------------------------------------------------------------
// Expansion

struct ExpandState {
    Dictionary dictionary;
    uint16_t stack[TERSE_MAX_STRING];
};

// Writes the string of code, walking down the prefixes and keeping the
// suffixes on a stack.  Every code on the stack stands for at least one byte
// still to come, so a string of at most TERSE_MAX_STRING bytes never fills
// it; false if it would.
bool putString(ExpandState& state, int code, ByteSink& sink)
{
    const Dictionary& tree = state.dictionary;
    if (sink.full()) {
        sink.skip(tree[code].length);
        return true;
    }
    int depth = 0;
    for (;;) {
        while (code >= kFirstEntry) {
            if (depth == TERSE_MAX_STRING) return false;
            state.stack[depth++] = tree[code].suffix;
            code = tree[code].prefix;
        }
        if (code != kEndCode) sink.put(code - 1);
        if (depth == 0) return true;
        code = state.stack[--depth];
    }
}

// Whether the expander can write the string of code.
bool usable(const Dictionary& tree, int code)
{
    return tree.inUse(code) && tree[code].length <= TERSE_MAX_STRING;
}

int expand(const char* in, int size, ByteSink& sink)
{
    std::unique_ptr<ExpandState> state(new ExpandState);
    Dictionary& tree = state->dictionary;
    CodeReader reader(in, size);
    int prev = reader.next();
    if (!usable(tree, prev) || !putString(*state, prev, sink)) return TERSE_INVALID;
    if (prev == kEndCode) return sink.result();
    for (;;) {
        int cur = reader.next();
        bool recycled;
        int entry = tree.take(&recycled);
        // The entry taken is out of use, so a code naming it is refused.
        if (!usable(tree, cur) || !putString(*state, cur, sink)) return TERSE_INVALID;
        tree.define(entry, prev, cur);
        if (cur == kEndCode) break;
        prev = cur;
    }
    return sink.result();
}

// ---------------------------------------------------------------------------
// Compression

const int kRoot = 0;  // node of the empty string; never a child, so 0 also means none
const int kMaxNodes = 1 + 2 * (kCodes - kFirstEntry);
const int kHashSlots = 4096;

// The values that spread the hash of a node's children over Hash, one per
// unit: the high halves of the sequence x' = x * 1103515245 + 12345
// (mod 2^32) from x = 1.
struct RandomTable {
    uint16_t value[258];
};

constexpr RandomTable makeRandomData()
{
    RandomTable table{};
    uint32_t x = 1;
    for (uint16_t& value : table.value) {
        x = x * 1103515245u + 12345u;
        value = (uint16_t)(x >> 16);
    }
    return table;
}

constexpr RandomTable RandomData = makeRandomData();

// The links of an index node.
struct Discrim1Node {
    uint16_t parent;
    uint16_t unit;  // first unit of the edge from the parent
    uint16_t hashNext;
    uint16_t firstChild;
    uint16_t prevSibling;
    uint16_t nextSibling;
};

// The string of an index node: the input bytes at pos, depth of them.
struct Discrim2Node {
    int pos;
    uint16_t depth;
    uint16_t code;  // earliest defined entry in use with this string, or 0
};

// The index of the dictionary's strings over the input.  Every node but the
// root either stands for an entry's string or has two children or more, so
// 3838 strings need at most kMaxNodes nodes.
class StringIndex {
public:
    StringIndex(const char* in, int size)
        : in_(reinterpret_cast<const unsigned char*>(in)), size_(size)
    {
        Discrim1[kRoot] = {};
        Discrim2[kRoot] = {0, 0, 0};
        std::fill(Hash, Hash + kHashSlots, 0);
        std::fill(DiscrimNode, DiscrimNode + kCodes, 0);
    }

    // The code of the longest string the input at pos begins with, over at
    // most TERSE_MAX_STRING bytes, and its length: a literal when no entry
    // matches, the end code at the end of the input.
    int NextUnit(int pos, int* length) const
    {
        int limit = std::min(size_ - pos, TERSE_MAX_STRING);
        if (limit <= 0) {
            *length = 0;
            return kEndCode;
        }
        const unsigned char* at = in_ + pos;
        int best = at[0] + 1;
        *length = 1;
        int node = kRoot;
        int depth = 0;
        while (depth < limit) {
            int next = child(node, at[depth] + 1);
            if (next == 0) break;
            int end = Discrim2[next].depth;
            if (end > limit) break;
            const unsigned char* known = in_ + Discrim2[next].pos;
            if (std::memcmp(at + depth + 1, known + depth + 1, end - depth - 1) != 0) break;
            if (Discrim2[next].code != 0) {
                best = Discrim2[next].code;
                *length = end;
            }
            node = next;
            depth = end;
        }
        return best;
    }

    // Indexes entry, whose string is the length bytes at pos (at most
    // TERSE_MAX_STRING) and begins with the string of prefix.
    void add(int entry, int pos, int length, int prefix)
    {
        if (spareNodes() < 2) return;  // cannot happen
        const unsigned char* at = in_ + pos;
        int node = prefix >= kFirstEntry ? DiscrimNode[prefix] : kRoot;
        int depth = Discrim2[node].depth;
        for (;;) {
            if (depth == length) return addCode(node, entry);
            int next = child(node, at[depth] + 1);
            if (next == 0) return addCode(newLeaf(node, pos, length), entry);
            int end = std::min<int>(Discrim2[next].depth, length);
            const unsigned char* known = in_ + Discrim2[next].pos;
            int same = depth + 1;
            while (same < end && at[same] == known[same])
                ++same;
            if (same == Discrim2[next].depth) {
                node = next;
                depth = same;
                continue;
            }
            int branch = split(next, same);
            if (same == length) return addCode(branch, entry);
            return addCode(newLeaf(branch, pos, length), entry);
        }
    }

    // Takes a recycled entry's string out of the index.
    void remove(int entry)
    {
        int node = DiscrimNode[entry];
        if (node == 0) return;  // too long to be indexed
        DiscrimNode[entry] = 0;
        uint16_t* link = &Discrim2[node].code;
        while (*link != entry)
            link = &sameNext_[*link];
        *link = sameNext_[entry];
        if (Discrim2[node].code == 0) prune(node);
    }

private:
    static int slot(int node, int unit)
    {
        return (node ^ RandomData.value[unit]) & (kHashSlots - 1);
    }

    int child(int node, int unit) const
    {
        for (int n = Hash[slot(node, unit)]; n != 0; n = Discrim1[n].hashNext)
            if (Discrim1[n].parent == node && Discrim1[n].unit == unit) return n;
        return 0;
    }

    // Links node into the hash table and the children of parent.
    void PutNode(int node, int parent, int unit)
    {
        Discrim1Node& d = Discrim1[node];
        d.parent = (uint16_t)parent;
        d.unit = (uint16_t)unit;
        uint16_t& head = Hash[slot(parent, unit)];
        d.hashNext = head;
        head = (uint16_t)node;
        d.prevSibling = 0;
        d.nextSibling = Discrim1[parent].firstChild;
        if (d.nextSibling != 0) Discrim1[d.nextSibling].prevSibling = (uint16_t)node;
        Discrim1[parent].firstChild = (uint16_t)node;
    }

    // Undoes PutNode.
    void takeNode(int node)
    {
        Discrim1Node& d = Discrim1[node];
        uint16_t* link = &Hash[slot(d.parent, d.unit)];
        while (*link != node)
            link = &Discrim1[*link].hashNext;
        *link = d.hashNext;
        if (d.prevSibling != 0)
            Discrim1[d.prevSibling].nextSibling = d.nextSibling;
        else
            Discrim1[d.parent].firstChild = d.nextSibling;
        if (d.nextSibling != 0) Discrim1[d.nextSibling].prevSibling = d.prevSibling;
    }

    int spareNodes() const { return kMaxNodes - 1 - nodesUsed_ + freeCount_; }

    int newNode(int pos, int depth)
    {
        int node = freeCount_ > 0 ? freeNodes_[--freeCount_] : ++nodesUsed_;
        Discrim1[node].firstChild = 0;
        Discrim2[node] = {pos, (uint16_t)depth, 0};
        return node;
    }

    void freeNode(int node) { freeNodes_[freeCount_++] = (uint16_t)node; }

    int newLeaf(int parent, int pos, int length)
    {
        int leaf = newNode(pos, length);
        PutNode(leaf, parent, in_[pos + Discrim2[parent].depth] + 1);
        return leaf;
    }

    // Puts a node of the given depth on the edge into node.
    int split(int node, int depth)
    {
        int parent = Discrim1[node].parent;
        int unit = Discrim1[node].unit;
        int branch = newNode(Discrim2[node].pos, depth);
        takeNode(node);
        PutNode(branch, parent, unit);
        PutNode(node, branch, in_[Discrim2[node].pos + depth] + 1);
        return branch;
    }

    // Entries of one string queue in the order of their definition.
    void addCode(int node, int entry)
    {
        DiscrimNode[entry] = (uint16_t)node;
        sameNext_[entry] = 0;
        uint16_t* link = &Discrim2[node].code;
        while (*link != 0)
            link = &sameNext_[*link];
        *link = (uint16_t)entry;
    }

    // A node that no longer stands for a string goes when it has no
    // children, and gives its place to its child when it has one; its
    // parent may then be left in the same state.
    void prune(int node)
    {
        int first = Discrim1[node].firstChild;
        if (first == 0) {
            int parent = Discrim1[node].parent;
            takeNode(node);
            freeNode(node);
            if (parent != kRoot && Discrim2[parent].code == 0) prune(parent);
        } else if (Discrim1[first].nextSibling == 0) {
            int parent = Discrim1[node].parent;
            int unit = Discrim1[node].unit;
            takeNode(first);
            takeNode(node);
            PutNode(first, parent, unit);
            freeNode(node);
        }
    }

    const unsigned char* in_;
    int size_;
    Discrim1Node Discrim1[kMaxNodes];
    Discrim2Node Discrim2[kMaxNodes];
    uint16_t DiscrimNode[kCodes];  // entry -> node, 0 when not indexed
    uint16_t sameNext_[kCodes];    // next entry with the same string
    uint16_t Hash[kHashSlots];
    int nodesUsed_ = 0;  // nodes 1 .. nodesUsed_ have been handed out
    uint16_t freeNodes_[kMaxNodes];
    int freeCount_ = 0;
};

struct CompressState {
    CompressState(const char* in, int size) : index(in, size) {}
    Dictionary dictionary;
    StringIndex index;
};

int compress(const char* in, int size, ByteSink& sink)
{
    std::unique_ptr<CompressState> state(new CompressState(in, size));
    Dictionary& tree = state->dictionary;
    StringIndex& index = state->index;
    CodeWriter writer(sink);

    int length;
    int prev = index.NextUnit(0, &length);
    writer.put(prev);
    int prevPos = 0;
    int prevLength = length;
    int pos = length;
    for (;;) {
        bool recycled;
        int entry = tree.take(&recycled);
        if (recycled) index.remove(entry);  // no longer to be matched
        int cur = index.NextUnit(pos, &length);
        if (cur == kEndCode) break;
        tree.define(entry, prev, cur);
        if (prevLength + length <= TERSE_MAX_STRING)
            index.add(entry, prevPos, prevLength + length, prev);
        writer.put(cur);
        prev = cur;
        prevPos = pos;
        prevLength = length;
        pos += length;
    }
    writer.put(kEndCode);
    return sink.result();
}

}  // namespace

extern "C" int terse(const char* mode, int inlen, const char* inbuf, int outlen, char* outbuf)
{
    if (inlen < 0 || inbuf == nullptr) inlen = 0;
    if (outlen < 0 || outbuf == nullptr) outlen = 0;
    ByteSink sink(outbuf, outlen);
    return mode != nullptr ? compress(inbuf, inlen, sink) : expand(inbuf, inlen, sink);
}
