/*
 * Reads a binary table of phones and a text pronunciation dictionary, and finds the one place each
 * tied state has in the model. PhoneSet::read takes the file in order through a Cursor, checking
 * counts before it sizes tables by them, then walks the context tree to give each triphone its
 * contexts and to fill the map that triphone() searches. TiedStatePlaces works on a set that has
 * been read. The dictionary is independent of both: it gathers its entries first and publishes
 * them only when the whole text has passed.
 */
#include "phonetic.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

namespace kado_tools {

namespace {

// Little- or big-endian reads from a byte string, every one bounds-checked.
class Cursor {
public:
    // Holds a reference, so the string must outlive the cursor.
    Cursor(std::string const& bytes) : bytesM(bytes) {}
    // Back to the start, reading in the given byte order.
    void restart(bool big)
    {
        bigM = big;
        atM = 0;
    }
    size_t offset() const { return atM; }
    // Cannot wrap round: the reads move atM only after a check, so it stays at or below the size.
    size_t left() const { return bytesM.size() - atM; }
    bool skip(size_t n)
    {
        if (n > left()) return false;
        atM += n;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (left() < 4) return false;
        unsigned char const* p = reinterpret_cast<unsigned char const*>(bytesM.data()) + atM;
        // The bytes 01 00 00 00 are 1 in little-endian order and 0x01000000 in big-endian order.
        // The result does not depend on the machine's own order.
        v = bigM ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                 : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        atM += 4;
        return true;
    }
    bool i32(int32_t& v)
    {
        uint32_t u = 0;
        if (!u32(u)) return false;
        // 0xFFFFFFFF becomes -1, so an oversized count shows up as negative and meets the range
        // checks in PhoneSet::read.
        v = int32_t(u);
        return true;
    }
    bool i16(int16_t& v)
    {
        if (left() < 2) return false;
        unsigned char const* p = reinterpret_cast<unsigned char const*>(bytesM.data()) + atM;
        v = int16_t(bigM ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]));
        atM += 2;
        return true;
    }
    bool i8(int8_t& v)
    {
        if (left() < 1) return false;
        v = int8_t(bytesM[atM++]);
        return true;
    }
    // A NUL-terminated string.
    bool text(std::string& s)
    {
        // A string whose NUL is missing is refused and the position stays where it was.
        size_t const end = bytesM.find('\0', atM);
        if (end == std::string::npos) return false;
        s = bytesM.substr(atM, end - atM);
        atM = end + 1;
        return true;
    }

private:
    std::string const& bytesM;
    size_t atM = 0;
    bool bigM = false;
};

// Packs the four parts into separate bit fields: base 1, left 2, right 3 and position value 1 give
// 0x0001000200030001. An id of -1 becomes 0xFFFF, which matches no stored key because read keeps
// phone ids below 255. Ids must fit in 16 bits to stay distinct.
uint64_t TriphoneKey(int32_t base, int32_t left, int32_t right, WordPosition position)
{
    return uint64_t(uint16_t(base)) << 48 | uint64_t(uint16_t(left)) << 32 |
           uint64_t(uint16_t(right)) << 16 | uint64_t(uint8_t(position));
}

// One 8-byte record of the context tree. In an inner node value is the index of the first child,
// and the children follow one another; at the right-context level it is the phone's id.
struct TreeNode {
    int16_t context = 0;
    int16_t children = 0;
    int32_t value = 0;
};

}  // namespace

char const* WordPositionName(WordPosition position)
{
    switch (position) {
        case WordPosition::kInternal:
            return "i";
        case WordPosition::kBegin:
            return "b";
        case WordPosition::kEnd:
            return "e";
        case WordPosition::kSingle:
            return "s";
    }
    // Reached for a value outside the enumeration, which a cast from an integer can produce.
    return "?";
}

// A phone's id is its place in the list. The search is linear over at most 255 names, and an
// unknown name gives -1.
int32_t PhoneSet::base_id(std::string const& name) const
{
    auto const it = std::find(baseM.begin(), baseM.end(), name);
    return it == baseM.end() ? -1 : int32_t(it - baseM.begin());
}

// Exact match only: -1 when the tree held no such combination, with no fallback to the base phone.
int32_t PhoneSet::triphone(int32_t base, int32_t left, int32_t right, WordPosition position) const
{
    auto const it = triphonesM.find(TriphoneKey(base, left, right, position));
    return it == triphonesM.end() ? -1 : it->second;
}

// Sequences lie end to end, so with 3 states sequence 5 is entries 15 to 17. id is not checked and
// must be below the phone count.
std::vector<int32_t> PhoneSet::tied_states(int32_t id) const
{
    size_t const first = size_t(phonesM[size_t(id)].sequence) * size_t(statesM);
    return std::vector<int32_t>(sequencesM.begin() + std::ptrdiff_t(first),
                                sequencesM.begin() + std::ptrdiff_t(first + size_t(statesM)));
}

bool PhoneSet::read(std::string const& bytes, std::string& error)
{
    *this = PhoneSet();
    // Refusals go through here, so a failed read leaves no half-filled tables behind.
    auto fail = [&](std::string const& why) {
        error = "phone definition file: " + why;
        *this = PhoneSet();
        return false;
    };
    auto truncated = [&](char const* what) { return fail(std::string("truncated in ") + what); };
    Cursor in(bytes);
    // Twelve bytes cover the magic, the version and the description length, which is why the reads
    // of these below ignore their results.
    if (bytes.size() < 12 || bytes.compare(0, 4, "BMDF") != 0)
        return fail("no \"BMDF\" magic at the start");
    in.skip(4);
    uint32_t version = 0;
    in.u32(version);
    // The version also reveals the byte order: a 1 read the wrong way round is 0x01000000. restart
    // goes back to byte 0, so the magic is skipped again.
    if (version != 1) {
        in.restart(true);
        in.skip(4);
        in.u32(version);
        if (version != 1) return fail("format version is not 1 in either byte order");
    }
    int32_t descriptionLength = 0;
    in.i32(descriptionLength);
    // The sign is tested first, as a negative length would turn into a huge size_t.
    if (descriptionLength < 0 || !in.skip(size_t(descriptionLength)))
        return fail("the format description's length runs past the end");

    int32_t counts[10];
    for (int32_t& c : counts)
        if (!in.i32(c)) return truncated("the counts");
    int32_t const nBase = counts[0], nPhone = counts[1], nState = counts[2], nBaseTied = counts[3],
                  nTied = counts[4], nTmat = counts[5], nSequence = counts[6], nContext = counts[7],
                  nTree = counts[8], silence = counts[9];
    // Every count is bounded by what the remaining bytes can hold.
    size_t const rest = in.left();
    if (nBase <= 0 || nBase > 255 || size_t(nBase) > rest)
        return fail("base phone count " + std::to_string(nBase) + " out of range");
    // A phone record takes 12 bytes: two 32-bit numbers and four single bytes. Dividing rest
    // avoids a product that might overflow.
    if (nPhone < nBase || size_t(nPhone) > rest / 12)
        return fail("phone count " + std::to_string(nPhone) + " out of range");
    if (nState == 0) return fail("phones with different state counts are not supported");
    if (nState < 0 || nState > 64)
        return fail("states per phone " + std::to_string(nState) + " out of range");
    // Tied state numbers are stored in 16 signed bits, hence the limit of 32767.
    if (nTied <= 0 || nTied > 32767 || nBaseTied < 0 || nBaseTied > nTied)
        return fail("tied state counts " + std::to_string(nBaseTied) + "/" + std::to_string(nTied) +
                    " out of range");
    if (nTmat <= 0 || nTmat > nPhone)
        return fail("transition matrix count " + std::to_string(nTmat) + " out of range");
    if (nSequence <= 0 || nSequence > nPhone)
        return fail("state sequence count " + std::to_string(nSequence) + " out of range");
    if (nContext != 3)
        return fail("context size " + std::to_string(nContext) + " (only triphones are supported)");
    // Each tree node takes 8 bytes in the file.
    if (nTree < 0 || size_t(nTree) > rest / 8)
        return fail("context tree size " + std::to_string(nTree) + " out of range");
    if (silence < 0 || silence >= nBase)
        return fail("silence phone " + std::to_string(silence) + " out of range");

    size_t const namesStart = in.offset();
    for (int32_t b = 0; b < nBase; ++b) {
        std::string name;
        if (!in.text(name)) return truncated("the base phone names");
        // The dictionary reader splits phones at white space, so a name containing a blank could
        // never match one of its phones.
        if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
            return fail("base phone " + std::to_string(b) + " has an empty or blank name");
        // base_id finds the first match only, so a second phone of the same name could not be
        // reached.
        if (std::find(baseM.begin(), baseM.end(), name) != baseM.end())
            return fail("base phone \"" + name + "\" named twice");
        baseM.push_back(name);
    }
    // The names are padded to a multiple of 4 bytes, counted from their own start. Ten bytes need
    // 2 more; for twelve the outer % 4 turns 4 into 0.
    size_t const pad = (4 - (in.offset() - namesStart) % 4) % 4;
    if (!in.skip(pad)) return truncated("the name padding");

    std::vector<TreeNode> tree(static_cast<size_t>(nTree));
    for (TreeNode& node : tree)
        if (!in.i16(node.context) || !in.i16(node.children) || !in.i32(node.value))
            return truncated("the context tree");

    phonesM.resize(size_t(nPhone));
    for (int32_t p = 0; p < nPhone; ++p) {
        PhoneDefinition& phone = phonesM[size_t(p)];
        // These bytes complete the 12-byte record and are not kept; the contexts come from the
        // tree below.
        int8_t attributes[4];
        if (!in.i32(phone.sequence) || !in.i32(phone.tmat)) return truncated("the phones");
        for (int8_t& a : attributes)
            if (!in.i8(a)) return truncated("the phones");
        if (phone.sequence < 0 || phone.sequence >= nSequence)
            return fail("phone " + std::to_string(p) + ": state sequence " +
                        std::to_string(phone.sequence) + " out of range");
        if (phone.tmat < 0 || phone.tmat >= nTmat)
            return fail("phone " + std::to_string(p) + ": transition matrix " +
                        std::to_string(phone.tmat) + " out of range");
        // Base phones come first and are their own base. A triphone keeps -1 until the tree walk
        // reaches it, which is how the walk notices a phone named twice.
        phone.base = p < nBase ? p : -1;
    }

    int32_t entries = 0;
    if (!in.i32(entries)) return truncated("the state sequence count");
    // Multiplied in 64 bits, so that the product cannot overflow before it is compared.
    if (int64_t(entries) != int64_t(nSequence) * nState)
        return fail("state sequence entries " + std::to_string(entries) + " are not " +
                    std::to_string(nSequence) + " sequences of " + std::to_string(nState));
    // The sequences must fill the rest of the file exactly. This also guarantees the reads in the
    // loop below, whose results are ignored.
    if (in.left() != size_t(entries) * 2)
        return fail(in.left() < size_t(entries) * 2 ? "truncated in the state sequences"
                                                    : "bytes after the state sequences");
    sequencesM.resize(size_t(entries));
    for (int32_t i = 0; i < entries; ++i) {
        in.i16(sequencesM[size_t(i)]);
        if (sequencesM[size_t(i)] < 0 || sequencesM[size_t(i)] >= nTied)
            return fail("state sequence " + std::to_string(i / nState) + ": tied state " +
                        std::to_string(sequencesM[size_t(i)]) + " out of range");
    }

    // The tree: word positions at the root, then base phone, left and right
    // context; each node is visited once, so a damaged tree cannot loop.
    if (nPhone > nBase && nTree < kWordPositions) return fail("triphones without a context tree");
    std::vector<char> seen(tree.size(), 0);
    // A node still to visit, with the contexts chosen on the way down: path[0] is the word
    // position, path[1] the base phone, path[2] the left and path[3] the right context.
    struct Pending {
        int32_t node, level;
        int32_t path[4];
    };
    std::vector<Pending> stack;
    // A set without triphones may have fewer nodes than word positions, or none, hence the
    // minimum.
    for (int32_t r = 0; r < std::min<int32_t>(nTree, kWordPositions); ++r)
        stack.push_back(Pending{r, 0, {0, 0, 0, 0}});
    int32_t reached = 0;
    while (!stack.empty()) {
        Pending at = stack.back();
        stack.pop_back();
        // Catches both a loop and a node shared by two parents.
        if (seen[size_t(at.node)]) return fail("context tree node reached twice");
        seen[size_t(at.node)] = 1;
        TreeNode const& node = tree[size_t(at.node)];
        std::string const where = "context tree node " + std::to_string(at.node) + ": ";
        // The root level selects a word position; the levels below select base phones.
        int32_t const limit = at.level == 0 ? kWordPositions : nBase;
        if (node.context < 0 || node.context >= limit)
            return fail(where + "context " + std::to_string(node.context) + " out of range");
        // level stays within 0 to 3, because nodes at level 3 push no children.
        at.path[at.level] = node.context;
        if (node.children < 0) return fail(where + "negative child count");
        if (at.level == 3) {
            if (node.children != 0) return fail(where + "children below the right context");
            int32_t const id = node.value;
            // Ids below nBase are base phones, which have no place in the tree.
            if (id < nBase || id >= nPhone)
                return fail(where + "phone " + std::to_string(id) + " out of range");
            PhoneDefinition& phone = phonesM[size_t(id)];
            if (phone.base >= 0) return fail(where + "phone " + std::to_string(id) + " twice");
            phone.position = WordPosition(at.path[0]);
            phone.base = at.path[1];
            phone.left = at.path[2];
            phone.right = at.path[3];
            // emplace leaves an existing entry alone, so the message can name the phone that
            // already has these contexts.
            auto const entered = triphonesM.emplace(
                TriphoneKey(phone.base, phone.left, phone.right, phone.position), id);
            if (!entered.second)
                return fail(where + "phone " + std::to_string(id) + " has the contexts of phone " +
                            std::to_string(entered.first->second));
            ++reached;
            continue;
        }
        // An inner node without children is allowed. It is passed over before its value is tested,
        // since that value then points at nothing.
        if (node.children == 0) continue;
        // With value 10 and 3 children the nodes are 10, 11 and 12, so nTree must be at least 13.
        // The 64-bit sum cannot overflow.
        if (node.value < 0 || int64_t(node.value) + node.children > nTree)
            return fail(where + "children out of range");
        for (int32_t c = 0; c < node.children; ++c) {
            // Each child starts from a copy of the path, so siblings do not disturb each other's
            // contexts.
            Pending next = at;
            next.node = node.value + c;
            next.level = at.level + 1;
            stack.push_back(next);
        }
    }
    // No phone was accepted twice, so equal numbers mean that each triphone has exactly one leaf.
    if (reached != nPhone - nBase)
        return fail(std::to_string(nPhone - nBase - reached) +
                    " triphones not in the context tree");

    // tied_states needs statesM to find a sequence, so the set is ready for use only from here on.
    statesM = nState;
    tiedM = nTied;
    baseTiedM = nBaseTied;
    tmatM = nTmat;
    silenceM = silence;
    return true;
}

// Finds for each tied state its transition matrix and its position within the phone. Phones may
// share a tied state only if they agree on both. After a failure places may be partly filled.
bool TiedStatePlaces(PhoneSet const& phones, std::vector<TiedStatePlace>& places,
                     std::string& error)
{
    places.assign(size_t(phones.tied_state_count()), TiedStatePlace());
    for (int32_t p = 0; p < phones.phone_count(); ++p) {
        std::vector<int32_t> const states = phones.tied_states(p);
        int32_t const tmat = phones.phone(p).tmat;
        for (int32_t j = 0; j < int32_t(states.size()); ++j) {
            TiedStatePlace& place = places[size_t(states[size_t(j)])];
            // A negative tmat marks a state not met yet. If state 40 was first met at position 1
            // under matrix 7, a later phone must use it at position 1 under matrix 7 as well.
            if (place.tmat < 0) {
                place = TiedStatePlace{tmat, j};
            } else if (place.tmat != tmat || place.state != j) {
                error = "tied state " + std::to_string(states[size_t(j)]) +
                        " is used by two transition matrices or state positions";
                return false;
            }
        }
    }
    for (size_t s = 0; s < places.size(); ++s)
        if (places[s].tmat < 0) {
            error = "tied state " + std::to_string(s) + " is unused: no phone names it";
            return false;
        }
    return true;
}

bool PronunciationDictionary::read(std::string const& text, std::string& error)
{
    wordsM.clear();
    // Word -> variant number (1 for the plain entry) -> phones.
    std::map<std::string, std::map<int, std::vector<std::string>>> entries;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::istringstream fields(line);
        std::string word, phone;
        // Blank lines are passed over but still counted, so that error messages give the true line
        // number.
        if (!(fields >> word)) continue;
        std::vector<std::string> phones;
        while (fields >> phone)
            phones.push_back(phone);
        auto fail = [&](std::string const& why) {
            error = "dictionary line " + std::to_string(n) + ": " + why;
            return false;
        };
        if (phones.empty()) return fail("\"" + word + "\" has no phones");
        int variant = 1;
        size_t const open = word.find('(');
        // "tomato(2)" has its bracket at 6, so number is "2", the variant is 2 and the word
        // becomes "tomato". A word without both a "(" and a final ")" is kept as it stands.
        if (open != std::string::npos && word.back() == ')') {
            std::string const number = word.substr(open + 1, word.size() - open - 2);
            // The length and digit tests come before stoi, which would throw on other text. "(1)"
            // is refused because 1 stands for the plain entry.
            if (open == 0 || number.empty() || number.size() > 3 ||
                number.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(number) < 2)
                return fail("\"" + word + "\": bad variant number");
            variant = std::stoi(number);
            word.erase(open);
        }
        if (!entries[word].emplace(variant, std::move(phones)).second)
            return fail("\"" + word + "\" variant " + std::to_string(variant) + " given twice");
    }
    // The phones move over: the dictionary is large, a copy would double it.
    for (auto& entry : entries) {
        // The inner map is sorted by variant number, so the plain pronunciation comes first
        // whatever the order of the lines. Gaps close up: variants 1 and 3 become items 0 and 1.
        std::vector<std::vector<std::string>>& prons = wordsM[entry.first];
        for (auto& variant : entry.second)
            prons.push_back(std::move(variant.second));
    }
    return true;
}

// The spelling must match exactly, and an unknown word gives null. The pointer leads into the
// dictionary's own table, so it must not be used after another read.
std::vector<std::vector<std::string>> const* PronunciationDictionary::find(
    std::string const& word) const
{
    auto const it = wordsM.find(word);
    return it == wordsM.end() ? nullptr : &it->second;
}

}  // namespace kado_tools
