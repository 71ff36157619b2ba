// The stack decoder's phonetic prefix trees: adopting a package tree,
// building one from baseforms, merging trees into a state-zero tree, the
// activation maps and the dump.
#include "fm_item.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "logger_kado.h"
#include "stack_log.h"

namespace {

// Keeps a vocabulary's pronunciations in one array in depth-first order, where a phone node holds
// the size of the subtree behind it and a leaf holds a lexeme number. The array comes from a
// package, from sorted baseforms, or from Init_Merge followed by a Merge_Tree call per added tree.
// Beside it runs a bitmap in which a leaf's on/off state sits at the position of the leaf before
// it, or at -1 for the first leaf. initActive switches the leaves off and prepares setWord to
// switch single words; Convert_StateZero_Lex maps a merged lexeme number back to its own
// vocabulary.
bool LevelIs(Kado::LogLevelEnum level) { return Kado::Log().get_log_level() == level; }

// The largest word list a tree's activation map is made for.
constexpr int kMaxWords = 1 << 21;

}  // namespace

FM_Item::FM_Item(int vocabNumber, const char* vocabName)
    : tree_kind(0),
      num_lexemes(0),
      num_nodes(0),
      num_phones(0),
      silence_phone(0),
      liaisonBoundary(0),
      reserved(0),
      version(0),
      tree(nullptr),
      active(nullptr),
      word_first_lexeme(nullptr),
      num_silence(0),
      silence_lexemes{0, 0},
      name{},
      lexeme_bit(nullptr),
      complete(0),
      has_empty(0),
      vocab(vocabNumber),
      spare_nodes(0),
      state_zero_slots(0),
      state_zero_offsets(nullptr),
      state_zero_count(0),
      state_zero_vocabs(nullptr),
      package_tree(nullptr),
      trans_(nullptr)
{
    // The copy stops one byte short of the array, which starts zeroed, so a longer name is cut but
    // stays terminated.
    if (vocabName) std::strncpy(name, vocabName, sizeof name - 1);
}

FM_Item::~FM_Item() = default;

// Drops the tree, the bitmap and the word maps, but leaves the state-zero slot tables alone. A
// package tree is only forgotten, since its memory belongs to the caller.
void FM_Item::release()
{
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity.
    std::vector<uint32_t>().swap(treeStore_);
    std::vector<uint32_t>().swap(activeStore_);
    std::vector<int32_t>().swap(firstStore_);
    std::vector<int32_t>().swap(bitStore_);
    tree = nullptr;
    active = nullptr;
    word_first_lexeme = nullptr;
    lexeme_bit = nullptr;
    package_tree = nullptr;
    num_nodes = 0;
    num_lexemes = 0;
    num_silence = 0;
    spare_nodes = 0;
}

// Makes zeroed room for the given number of node words plus a guard in front and an end word
// behind. Both pointers start one word into their stores, so that tree[-1] and bit -1 have
// storage.
void FM_Item::allocate(int words)
{
    treeStore_.assign(size_t(words) + 2, 0u);
    // The low six bits of a leaf tell at which level the next path starts, counted from 1, so the
    // guard acts like a leaf whose follower starts at the root.
    treeStore_[0] = 1u;  // the guard word
    tree = treeStore_.data() + 1;
    activeStore_.assign(size_t(words) / 32 + 2, 0u);
    active = activeStore_.data() + 1;
}

// --- the package tree

bool FM_Item::checkTree(int32_t const* words, int n) const
{
    if (words[n] != 0) return false;
    if (silence_phone < -1 || silence_phone >= num_phones) return false;
    if (liaisonBoundary < -1 || liaisonBoundary > std::max(n - 1, 0)) return false;
    int ends[kMaxPhones + 1];
    int depth = 0;
    for (int pos = 0; pos < n; ++pos) {
        // A subtree is left once the position is past its last word: a node at 3 with size 4 ends
        // at 7 and is popped at 8.
        while (depth > 0 && pos > ends[depth - 1])
            --depth;
        uint32_t const w = uint32_t(words[pos]);
        if (IsLeaf(w)) {
            if (LexemeOf(w) >= num_lexemes) return false;
            continue;
        }
        int const phone = PhoneOf(w);
        if (phone < 1 || phone >= num_phones) return false;
        // The sum is made in 64 bits so that a huge size can't wrap. A child may end together with
        // its parent but not after it, or the subtrees would overlap.
        long long const end = (long long)pos + SizeOf(w);
        if (end > n - 1 || (depth > 0 && end > ends[depth - 1])) return false;
        // Walks elsewhere keep a path in arrays sized from kMaxPhones, so a deeper tree is
        // refused.
        if (depth == kMaxPhones) return false;
        ends[depth++] = int(end);
    }
    return true;
}

// Adopts a tree in place: the nodes are not copied, so the package memory must stay valid and
// unchanged as long as this item uses it. Returns 0, or 10 with no data, 11 for a malformed block
// and 7 for version 1. The previous tree is gone even when the call fails.
int FM_Item::Define_Vocab(Kado::ParamSet const& parms, Kado::BsfTrans* trans)
{
    release();
    trans_ = trans;
    void* data = parms.find_ptr("fmc.data", "int*", nullptr);
    if (!data) return 10;
    int const length = parms.find_int("fmc.length", -1);
    auto const* words = static_cast<int32_t const*>(data);
    // The length is in bytes. The block must hold at least the header and the end word, and be
    // aligned for reading as 32-bit words.
    if (length < (kHeaderWords + 1) * 4 || reinterpret_cast<uintptr_t>(data) % 4 != 0) return 11;
    num_lexemes = words[0];
    num_nodes = words[1];
    num_phones = words[2];
    silence_phone = words[3];
    liaisonBoundary = words[4];
    reserved = words[5];
    version = words[6];
    if (version != kCurrentVersion && words[7] != 1) return fail(11);
    if (version == 1) {
        KADO_TRACEF(Kado::Log(), Kado::WARNING,
                    "FM_Item: Old format FM Tree not supported in PKG file.\n");
        return fail(7);
    }
    // The header and the end word are taken off, which keeps checkTree's read of words[num_nodes]
    // inside the block.
    int const room = length / 4 - kHeaderWords - 1;
    if (num_nodes < 0 || num_nodes > room || num_lexemes < 0 || num_phones < 0 ||
        !checkTree(words + kHeaderWords, num_nodes))
        return fail(11);

    package_tree = words;
    tree = reinterpret_cast<uint32_t const*>(words + kHeaderWords);
    activeStore_.assign(size_t(num_nodes) / 32 + 2, 0u);
    active = activeStore_.data() + 1;
    // Bit -1 switches on the first leaf, and the bit at num_nodes is a stop behind the last node.
    // With the leaf positions set below, the whole tree starts active.
    setBit(-1);
    setBit(num_nodes);
    for (int p = 0; p < num_nodes; ++p)
        if (IsLeaf(tree[p])) setBit(p);
    spare_nodes = 0;
    findSilence(trans ? trans->ddollarPhoneM : -1, trans ? trans->silencePhoneM : -1);
    tree_kind = 1;
    complete = 1;
    if (LevelIs(Kado::VERBOSE)) {
        KADO_TRACEF(Kado::Log(), Kado::VERBOSE, ">> Just read FM tree from PKG file:\n");
        dumpTree(nullptr, trans);
    }
    return 0;
}

// Releases what a half-read header left behind and hands the code back, so a caller can return it
// in one statement.
int FM_Item::fail(int code)
{
    int const keepVocab = vocab;
    release();
    vocab = keepVocab;
    return code;
}

// --- building from baseforms

int FM_Item::getPhones(int id, unsigned char* out, Kado::TelBsfCloud* cloud)
{
    unsigned char const* raw = cloud ? cloud->PPhones(id) : nullptr;
    int const n = raw ? raw[0] : 0;
    if (n < 1) {
        KADO_TRACEF(Kado::Log(), Kado::WARNING, "%s [DRQAE0426W]: Found %d phones for baseform %d",
                    "FM_Item::getPhones", n, id);
        return 0;
    }
    Kado::BsfTrans const* trans = cloud->Transducer();
    int const boundary = trans ? trans->boundaryPhoneM : -1;
    int const phones = trans ? trans->phoneCountM : 0;
    int count = 0;
    int kept = 0;
    for (int i = 1; i <= n; ++i) {
        int const phone = raw[i];
        if (phone == boundary) continue;
        if (phone < 1 || phone >= phones) return -1;
        // Counting goes on past kMaxPhones so that the warning shows the real length, and phones
        // beyond the cut are still range-checked.
        ++count;
        if (kept < kMaxPhones) out[kept++] = (unsigned char)phone;
    }
    if (count > kMaxPhones)
        KADO_TRACEF(Kado::Log(), Kado::WARNING, "FM_Class: truncating bsf %d of %d phones\n", id,
                    count);
    return kept;
}

// Writes sorted pronunciations as a tree, opening nodes only for the phones not shared with the
// one before. With no split, (5 7) lexeme 1, (5 7 9) lexeme 2 and (6) lexeme 3 give 5, 7, leaf 1,
// 9, leaf 2, 6, leaf 3, with sizes 4, 3, 1 and 1 on the phones. Equal pronunciations get
// neighbouring leaves under one node. The store must already be zeroed and large enough.
int FM_Item::writeTree(std::vector<Pron> const& prons, std::vector<unsigned char> const& arena,
                       int split, bool mergeLog)
{
    uint32_t* t = treeStore_.data() + 1;
    int open[kMaxPhones + 1];
    int pos = 0;
    int prevLeaf = -1;
    int prevCount = 0;
    int prevPart = 0;
    unsigned char const* prev = nullptr;
    int boundary = -2;  // first top-level node of the liaison part
    for (size_t k = 0; k < prons.size(); ++k) {
        Pron const& p = prons[k];
        unsigned char const* phones = arena.data() + p.offset;
        int common = 0;
        if (k > 0) {
            // Prefixes are not shared across parts, so the liaison part begins with a top-level
            // node of its own.
            if (p.part == prevPart) {
                int const limit = std::min<int>(prevCount, p.count);
                while (common < limit && phones[common] == prev[common])
                    ++common;
            }
            if (common > 0) {
                // A top-level subtree that grows too big is closed and the same first phone opened
                // again beside it. The build counts the new path's phones in the test, while the
                // merge looks only at the size reached so far.
                bool const tooLong =
                    mergeLog ? pos - open[0] > split : pos - open[0] + p.count > split;
                if (tooLong) {
                    if (mergeLog)
                        KADO_TRACEF(Kado::Log(), Kado::DEBUG, "\tSplit FM subtree at %d from %d\n",
                                    pos, open[0]);
                    else
                        KADO_TRACEF(Kado::Log(), Kado::DEBUG, "Split FM subtree at %d\n", pos);
                    common = 0;
                }
            }
            // The level of the next path can be written only now, when the shared prefix is known.
            // In the example above leaf 1 gets 3, because phone 9 hangs at the third level.
            t[prevLeaf] = (t[prevLeaf] & ~0x3Fu) | uint32_t(common + 1);
            // Nodes that the new path leaves are complete, so their sizes are filled in. They were
            // written with a size of zero, which is why OR is enough.
            for (int d = prevCount - 1; d >= common; --d)
                t[open[d]] |= uint32_t(pos - open[d] - 1) << kSizeShift;
        }
        for (int d = common; d < p.count; ++d) {
            open[d] = pos;
            if (d == 0 && p.part != 0 && boundary == -2) boundary = pos;
            t[pos++] = phones[d];
        }
        prevLeaf = pos;
        t[pos] = (uint32_t(p.lexeme) << kLexemeShift) | kLeafBit;
        setBit(pos);
        ++pos;
        prev = phones;
        prevCount = p.count;
        prevPart = p.part;
    }
    // Nothing follows the last leaf, so it points back to level 1 and the nodes still open are
    // closed.
    if (prevLeaf >= 0) {
        t[prevLeaf] = (t[prevLeaf] & ~0x3Fu) | 1u;
        for (int d = prevCount - 1; d >= 0; --d)
            t[open[d]] |= uint32_t(pos - open[d] - 1) << kSizeShift;
    }
    t[pos] = 0;  // the end word
    num_nodes = pos;
    setBit(-1);
    setBit(pos);
    return boundary == -2 ? pos : boundary;  // the liaison part's first node
}

// Gives back unused room, but only above 1000 spare words. Shrinking may move the stores, so both
// pointers are taken again. The two extra tree words are the guard and the end word.
void FM_Item::compact()
{
    if (spare_nodes <= 1000) return;
    treeStore_.resize(size_t(num_nodes) + 2);
    treeStore_.shrink_to_fit();
    tree = treeStore_.data() + 1;
    activeStore_.resize(size_t(num_nodes) / 32 + 2);
    activeStore_.shrink_to_fit();
    active = activeStore_.data() + 1;
    spare_nodes = 0;
}

namespace {

// Unsigned byte order, a string before its extensions; the part first, the
// input order last.
template <class P>
struct PronLess {
    unsigned char const* arena;
    bool operator()(P const& a, P const& b) const
    {
        if (a.part != b.part) return a.part < b.part;
        int const n = std::min(a.count, b.count);
        // Leaves at the root have no path, and an arena of only those is
        // empty (no storage to point at).
        int const c = n > 0 ? std::memcmp(arena + a.offset, arena + b.offset, size_t(n)) : 0;
        if (c != 0) return c < 0;
        if (a.count != b.count) return a.count < b.count;
        // std::sort does not keep equal elements in order, so the input order decides between
        // homophones and makes the tree repeatable.
        return a.order < b.order;
    }
};

}  // namespace

// Builds a tree in which entry i of the list becomes lexeme first + i. With first 100 and a count
// of 3 the lexemes are 100 to 102 and num_lexemes is 103. Returns 0, or 8 with the tree released
// when a baseform holds an invalid phone.
int FM_Item::Define_Vocab(int count, int const* bsfs, int first, Kado::TelBsfCloud* cloud)
{
    int const keepVocab = vocab;
    release();
    vocab = keepVocab;
    Kado::BsfTrans const* trans = cloud ? cloud->Transducer() : nullptr;
    trans_ = trans;
    tree_kind = 2;
    num_phones = trans ? trans->phoneCountM : 0;
    silence_phone = trans ? trans->silencePhoneM : -1;
    liaisonBoundary = 0;
    reserved = 0;
    version = 4;
    has_empty = 0;
    complete = first == 0 ? 1 : 0;
    bool const liaisonMode = trans && trans->liaisonModeM && trans->phoneClassesM;

    std::vector<Pron> prons;
    std::vector<unsigned char> arena;
    unsigned char phones[kMaxPhones];
    long long totalPhones = 0;
    // When numbering starts at 0, entry 0 is passed over and gets no leaf, and this does not make
    // the tree incomplete.
    for (int i = first == 0 ? 1 : 0; i < count; ++i) {
        if (bsfs[i] < 0) {
            complete = 0;
            continue;
        }
        int const n = getPhones(bsfs[i], phones, cloud);
        if (n < 0) {
            KADO_TRACEF(Kado::Log(), Kado::WARNING,
                        "FM_Item [DRQAE0089W]: ERROR defining %d lexs for vocab '%s'\n", count,
                        name);
            release();
            vocab = keepVocab;
            return 8;
        }
        if (n == 0) {
            has_empty = 1;
            complete = 0;
            continue;
        }
        Pron p;
        p.offset = uint32_t(arena.size());
        p.count = int16_t(n);
        p.part = int16_t(liaisonMode ? trans->phoneClassesM[phones[0]] : 0);
        p.lexeme = first + i;
        p.order = int32_t(prons.size());
        arena.insert(arena.end(), phones, phones + n);
        prons.push_back(p);
        totalPhones += n;
    }
    std::sort(prons.begin(), prons.end(), PronLess<Pron>{arena.data()});
    // The build orders by phone class but never splits the tree by it.
    for (Pron& p : prons)
        p.part = 0;

    // Without any shared prefix each pronunciation needs its phones and one leaf, so this is
    // enough for the worst case.
    int const allocated = int(count + totalPhones + 2);
    allocate(allocated);
    writeTree(prons, arena, kBuildSplit, false);
    num_lexemes = first + count;
    spare_nodes = allocated - num_nodes;
    KADO_TRACEF(Kado::Log(), Kado::INFO,
                "FM_Item: shrunk tree from %d to %d nodes (%d -> %d phones)\n", allocated,
                num_nodes, int(totalPhones), num_nodes - int(prons.size()));
    compact();
    if (trans && trans->liaisonTargetCountM != 0) liaisonBoundary = findLiaisonBoundary(trans);
    findSilence(trans ? trans->ddollarPhoneM : -1, trans ? trans->silencePhoneM : -1);
    if (LevelIs(Kado::DEBUG)) {
        KADO_TRACEF(Kado::Log(), Kado::DEBUG, ">> Just built FM tree:\n");
        dumpTree(nullptr, const_cast<Kado::BsfTrans*>(trans));
    }
    return 0;
}

// Hops over whole subtrees from one top-level node to the next and returns the position just
// before the first one with a nonzero phone class, or the last node if there is none.
int FM_Item::findLiaisonBoundary(Kado::BsfTrans const* trans) const
{
    for (int pos = 0; pos < num_nodes;) {
        uint32_t const w = tree[pos];
        if (IsLeaf(w)) {
            ++pos;
            continue;
        }
        int const phone = PhoneOf(w);
        if (trans->phoneClassesM && phone < trans->phoneCountM && trans->phoneClassesM[phone] != 0)
            return pos - 1;
        pos += 1 + SizeOf(w);
    }
    return num_nodes - 1;
}

// Records the lexemes of up to two words made of a single silence phone. Sorting puts a path
// before its extensions, so in a built tree such a word's leaf stands right behind its top-level
// node.
void FM_Item::findSilence(int ddollar, int silence)
{
    num_silence = 0;
    for (int pos = 0; pos < num_nodes && num_silence < 2;) {
        uint32_t const w = tree[pos];
        if (IsLeaf(w)) {
            ++pos;
            continue;
        }
        int const phone = PhoneOf(w);
        if ((phone == ddollar || phone == silence) && pos + 1 < num_nodes && IsLeaf(tree[pos + 1]))
            silence_lexemes[num_silence++] = LexemeOf(tree[pos + 1]);
        pos += 1 + SizeOf(w);
    }
}

// Calls f for each leaf with its path, depth, position, latest top-level node and on/off state.
// The path buffer is reused, so f must copy what it wants to keep.
template <class F>
void FM_Item::walkLeaves(F f) const
{
    unsigned char path[kMaxPhones + 2];
    int ends[kMaxPhones + 2];
    int depth = 0;
    int top = -1;
    int prevLeaf = -1;
    for (int pos = 0; pos < num_nodes; ++pos) {
        while (depth > 0 && pos > ends[depth - 1])
            --depth;
        uint32_t const w = tree[pos];
        if (IsLeaf(w)) {
            // The state is read at the previous leaf's position, so prevLeaf may move on only
            // after the call.
            f(path, depth, pos, top, bit(prevLeaf));
            prevLeaf = pos;
            continue;
        }
        if (depth == 0) top = pos;
        if (depth == kMaxPhones + 1) continue;  // never in a checked tree
        path[depth] = (unsigned char)PhoneOf(w);
        ends[depth++] = pos + SizeOf(w);
    }
}

// --- merging

void FM_Item::Init_Merge(int slots, Kado::BsfTrans* trans)
{
    int const keepVocab = vocab;
    release();
    vocab = keepVocab;
    trans_ = trans;
    tree_kind = 2;
    num_phones = trans ? trans->phoneCountM : 0;
    silence_phone = trans ? trans->silencePhoneM : -1;
    liaisonBoundary = 0;
    version = 4;
    complete = 0;
    allocate(0);
    setBit(-1);
    setBit(0);
    if (slots < 0) slots = 0;
    if (slots != state_zero_slots || offsetStore_.empty()) {
        // One offset more than slots, because each merge also writes where the next vocabulary
        // will start.
        offsetStore_.assign(size_t(slots) + 1, 0u);
        vocabStore_.assign(size_t(slots), 0);
        state_zero_slots = slots;
    }
    state_zero_offsets = offsetStore_.data();
    state_zero_vocabs = vocabStore_.data();
    state_zero_count = 0;
    state_zero_offsets[0] = 0;
}

// Adds the active leaves of another tree, their lexemes shifted past those already here, and
// rebuilds the whole tree. If the first tree's highest lexeme is 9, the next offset is 10, and
// lexeme 3 of the second tree becomes 13.
int FM_Item::Merge_Tree(FM_Item const& other, int otherVocab, Kado::BsfTrans* trans)
{
    if (!state_zero_offsets || state_zero_count >= state_zero_slots) return -1;
    uint32_t const shift = state_zero_offsets[state_zero_count];
    if (LevelIs(Kado::DEBUG)) {
        KADO_TRACEF(Kado::Log(), Kado::DEBUG, ">> Will merge FM tree:\n");
        other.dumpTree(nullptr, trans);
    }
    bool const liaison = trans && trans->liaisonTargetCountM != 0;

    std::vector<Pron> prons;
    std::vector<unsigned char> arena;
    long long highest = -1;
    auto collect = [&](FM_Item const& from, uint32_t add, bool onlyActive) {
        from.walkLeaves([&](unsigned char const* path, int depth, int pos, int top, bool on) {
            if (onlyActive && !on) return;
            Pron p;
            p.offset = uint32_t(arena.size());
            p.count = int16_t(depth);
            p.part = int16_t(liaison && top > from.liaisonBoundary ? 1 : 0);
            p.lexeme = int32_t(uint32_t(LexemeOf(from.tree[pos])) + add);
            p.order = int32_t(prons.size());
            arena.insert(arena.end(), path, path + depth);
            prons.push_back(p);
            if (add != 0 || onlyActive) highest = std::max<long long>(highest, p.lexeme);
        });
    };
    // This tree's own leaves are kept whether on or off, and writeTree switches them on again.
    // Both trees must be collected before release() drops the old nodes.
    collect(*this, 0, false);
    size_t const own = prons.size();
    if (other.tree) collect(other, shift, true);
    if (prons.size() == own) highest = -1;
    std::sort(prons.begin(), prons.end(), PronLess<Pron>{arena.data()});

    // Keep the slot tables; the tree and bitmap are rebuilt.
    std::vector<uint32_t> offsets = std::move(offsetStore_);
    std::vector<int32_t> vocabs = std::move(vocabStore_);
    int const slots = state_zero_slots;
    int const count = state_zero_count;
    int const keepVocab = vocab;
    release();
    vocab = keepVocab;
    offsetStore_ = std::move(offsets);
    vocabStore_ = std::move(vocabs);
    state_zero_offsets = offsetStore_.data();
    state_zero_vocabs = vocabStore_.data();
    state_zero_slots = slots;

    int const allocated = int(arena.size() + prons.size() + 2);
    allocate(allocated);
    int const boundary = writeTree(prons, arena, kMergeSplit, true);
    // The boundary is the last position before the liaison part. Without such a part it is the
    // last node, so a later merge puts no path into that part.
    liaisonBoundary = liaison ? boundary - 1 : 0;
    int leaves = int(prons.size());
    // Even a tree without active leaves uses up one number: an offset of 10 is then followed by
    // 11, which keeps the offsets rising.
    num_lexemes = int(1 + std::max<long long>(highest, shift));
    complete = leaves == num_lexemes - 1 ? 1 : 0;
    spare_nodes = allocated - num_nodes;
    compact();
    state_zero_vocabs[count] = otherVocab;
    state_zero_count = count + 1;
    state_zero_offsets[state_zero_count] = uint32_t(num_lexemes);
    findSilence(trans ? trans->ddollarPhoneM : -1, trans ? trans->silencePhoneM : -1);
    if (LevelIs(Kado::DEBUG)) {
        KADO_TRACEF(Kado::Log(), Kado::DEBUG, ">> Just merged FM tree:\n");
        dumpTree(nullptr, trans);
    }
    return 0;
}

// --- activation

int FM_Item::initActive(int const* word_of_lexeme)
{
    if (state_zero_slots > 0 || word_first_lexeme || !tree || !word_of_lexeme) return 0;
    if (num_lexemes < 1) return 0;
    int const last = word_of_lexeme[num_lexemes - 1];
    if (last < 0 || last >= kMaxWords) return -1;
    firstStore_.assign(size_t(last) + 2, 0);
    int x = 0;
    // Each word gets the first lexeme not below it, so its lexemes run up to the next word's
    // entry. For words {0, 1, 1, 3} the table is 0, 1, 3, 3, 4: word 1 has lexemes 1 and 2, word 2
    // has none.
    for (int w = 0; w <= last; ++w) {
        while (x < num_lexemes && word_of_lexeme[x] < w)
            ++x;
        firstStore_[size_t(w)] = x;
    }
    firstStore_[size_t(last) + 1] = num_lexemes;
    word_first_lexeme = firstStore_.data();

    // Lexemes without a leaf keep num_nodes, a position setWord skips.
    bitStore_.assign(size_t(num_lexemes), num_nodes);
    lexeme_bit = bitStore_.data();
    int prevLeaf = -1;
    for (int pos = 0; pos < num_nodes; ++pos) {
        if (!IsLeaf(tree[pos])) continue;
        clearBit(pos);
        int const lexeme = LexemeOf(tree[pos]);
        if (lexeme < num_lexemes) lexeme_bit[lexeme] = prevLeaf;
        prevLeaf = pos;
    }
    // Lexeme 0 is given the same skipped position, so setWord can't switch it on.
    lexeme_bit[0] = num_nodes;
    clearBit(-1);
    // The last leaf has no leaf after it, so its bit switches nothing and can stay set as a stop.
    if (num_nodes > 0) setBit(num_nodes - 1);
    setBit(num_nodes);
    return 0;
}

// Switches a word's lexemes on or off. It does nothing before initActive has made the maps or for
// a word outside them.
void FM_Item::setWord(int w, bool on)
{
    if (!word_first_lexeme || w < 0 || size_t(w) + 1 >= firstStore_.size()) return;
    for (int x = word_first_lexeme[w]; x < word_first_lexeme[w + 1]; ++x) {
        int const p = lexeme_bit[x];
        if (p >= num_nodes - 1) continue;  // the scan's stops stay set
        if (on)
            setBit(p);
        else
            clearBit(p);
    }
}

// Searches down from the newest offset for the range holding the lexeme. With offsets 0, 10, 14
// lexeme 13 becomes 3 of the second vocabulary. From 14 on it belongs to no vocabulary, so
// vocabOut is -1 and the lexeme is left as it is.
void FM_Item::Convert_StateZero_Lex(int& lexeme, int& vocabOut) const
{
    int i = state_zero_count;
    while (i >= 0 && (!state_zero_offsets || int64_t(state_zero_offsets[i]) > lexeme))
        --i;
    if (i < 0 || i == state_zero_count) {
        vocabOut = -1;
        return;
    }
    lexeme -= int(state_zero_offsets[i]);
    vocabOut = state_zero_vocabs[i];
}

// --- the dump

void FM_Item::dumpTree(char const* const* /*words*/, Kado::BsfTransApi* trans) const
{
    auto phoneName = [&](int phone) {
        char const* n = trans ? trans->Phone(short(phone)) : nullptr;
        return n ? std::string(" ") + n : " " + std::to_string(phone);
    };
    char const* const line = "\n---------------------------------------------------\n";
    KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s", line);
    KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "FM Tree for Vocabulary V%d  %s:\n", vocab + 1, name);
    KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "  num_nodes=%d  spare_nodes=%d\n", num_nodes,
                spare_nodes);
    if (liaisonBoundary != 0)
        KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "  liaisonBoundary=%d\n", liaisonBoundary);
    if (!tree) return;

    // The nodes, a line a leaf.
    std::string text = "     0:  L1  ";
    bool afterLeaf = false;
    int prevLeaf = -1;
    int depth = 0;
    int ends[kMaxPhones + 2];
    for (int pos = 0; pos < num_nodes; ++pos) {
        while (depth > 0 && pos > ends[depth - 1])
            --depth;
        uint32_t const w = tree[pos];
        if (IsLeaf(w)) {
            char buf[96];
            int lexeme = LexemeOf(w);
            int v = 0;
            if (state_zero_slots > 0) {
                Convert_StateZero_Lex(lexeme, v);
                std::snprintf(buf, sizeof buf, "%6d:             lex=%d\t vocab=%d", pos, lexeme,
                              v);
            } else {
                std::snprintf(buf, sizeof buf, "%6d:             lex=%d", pos, lexeme);
            }
            if (!text.empty()) KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s\n", text.c_str());
            text = buf;
            if (!bit(prevLeaf)) text += "  (Inactive)";
            prevLeaf = pos;
            KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s\n", text.c_str());
            text.clear();
            afterLeaf = true;
            continue;
        }
        if (afterLeaf) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%6d:  L%-3d", pos, depth + 1);
            text = buf;
            afterLeaf = false;
        }
        text += phoneName(PhoneOf(w));
        int const penalty = int(w >> kPenaltyShift);
        if (penalty != 0) text += "{" + std::to_string(penalty) + "}";
        int const size = SizeOf(w);
        // A node whose only child is a phone node ends at the same position as that child, so the
        // end is printed once, after the last phone of such a chain.
        bool const chain =
            pos + 1 < num_nodes && !IsLeaf(tree[pos + 1]) && SizeOf(tree[pos + 1]) == size - 1;
        if (!chain) text += "=>[" + std::to_string(pos + size) + "]";
        if (depth <= kMaxPhones) ends[depth++] = pos + size;
    }
    // Prints a line no leaf has flushed, such as the opening label when the tree is empty.
    if (!text.empty()) KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s\n", text.c_str());

    // The active leaves with their paths.
    int activeCount = 0;
    std::vector<std::string> lines;
    // The lines are gathered first because the count of active leaves is printed above them.
    walkLeaves([&](unsigned char const* path, int d, int pos, int, bool on) {
        if (!on) return;
        ++activeCount;
        std::string l;
        for (int i = 0; i < d; ++i)
            l += phoneName(path[i]);
        int lexeme = LexemeOf(tree[pos]);
        char buf[64];
        if (state_zero_slots > 0) {
            int v = 0;
            Convert_StateZero_Lex(lexeme, v);
            std::snprintf(buf, sizeof buf, "\t\t lex=%d\t vocab=%d", lexeme, v);
        } else {
            std::snprintf(buf, sizeof buf, "\t\t lex=%d", lexeme);
        }
        lines.push_back(l + buf + "\n");
    });
    KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "\n\n%d active of %d lexemes\n\n", activeCount,
                num_lexemes);
    for (std::string const& l : lines)
        KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s", l.c_str());
    KADO_TRACEF(Kado::Log(), Kado::VERBOSE, "%s", line);
}
