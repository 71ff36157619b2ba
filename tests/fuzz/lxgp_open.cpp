// Arbitrary bytes through the grammar-process functions: as a bare image
// and as the "bgf" member of a package (even first bytes), or as byte edits
// of grammars of the package writer, bare and packed, "LBG1" and "LBG2"
// (odd first bytes).  Each image, in a block of its exact size, is opened
// with the flags 0, 1, 8 and 0x90004; an opened one has its language read,
// every string looked up and id lists from the input matched.  The texts
// and names handed out must lie inside the image or be well formed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grammar_package.h"
#include "lxgp.h"

namespace {

// Names the broken rule on stderr before aborting, so a crash report tells the many checks apart.
void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "grammar-process fault: %s\n", what);
        std::abort();
    }
}

// The rule order begins one of its own alternatives, and count can match nothing through its
// starred group, so matching meets both recursion and empty repeats.
const char kRules[] =
    "format semantics/1.0; language EnUs 7; prologue {start};\n"
    "<order> = <count> (coffee | tea) [please] {$.drink = $} | call @contact | <order> and;\n"
    "<count> = one | two+ | <digit>{2,3} | (<count> | x)*;\n"
    "<digit> = zero | nine;\n";

// The order is fixed: bare then packed for the first format, bare then packed for the second. The
// driver picks by index. A writer failure aborts, since no input could cause it.
std::vector<std::string> bases()
{
    std::vector<std::string> out;
    std::string error;
    for (bool lbg2 : {false, true}) {
        std::string image;
        if (!kado_tools::WriteBinaryGrammar(kRules, lbg2, image, error)) std::abort();
        std::string pkg;
        if (!kado_tools::WritePackage({{"fsm", "graph"}, {"bgf", image}, {"vid", ""}}, pkg, error))
            std::abort();
        out.push_back(image);
        out.push_back(pkg);
    }
    return out;
}

// Copies the bytes because a word in the image need not be aligned.
uint32_t wordAt(const unsigned char* p)
{
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

// The range tests come first: they keep the length given to memchr positive and within the block.
// A string must also end before the block does.
bool inside(const void* p, const char* start, size_t size)
{
    const char* c = static_cast<const char*>(p);
    return c >= start && c < start + size && std::memchr(c, 0, size_t(start + size - c));
}

void exercise(const std::string& bytes, const uint8_t* data, size_t size)
{
    // The copy leaves out the terminating NUL that a std::string keeps after its bytes, which
    // could hide a read one past the end. Empty input becomes a null image of length 0.
    std::vector<char> block(bytes.begin(), bytes.end());
    char* image = block.empty() ? nullptr : block.data();
    for (int flags : {0, 1, 8, 0x90004}) {
        void* handle = nullptr;
        int rc = lxgpOpen(image, int(block.size()), flags, &handle);
        check(rc == 0 || rc == 1 || rc == 3, "open result");
        check((rc == 0) == (handle != nullptr), "handle without success");
        if (rc != 0) continue;
        const fsgHandle* h = static_cast<const fsgHandle*>(handle);
        const char* name = nullptr;
        lxgpLanguage(handle, &name);
        check(name && inside(name, image, block.size()), "language outside the image");
        check(lxgpBgHead(handle) >= static_cast<const void*>(image), "header outside the image");
        // The cap bounds the work per image; ids from here on stay below n.
        int n = h->stringCount < 2000 ? h->stringCount : 2000;
        std::vector<const char*> strings;
        for (int i = 0; i < n; ++i) {
            const char* s = h->strings + wordAt(h->stringOffsets + 4 * i);
            check(inside(s, image, block.size()), "string outside the image");
            strings.push_back(s);
            // String 0 is not looked up, as id 0 ends an id list.
            if (i == 0) continue;
            int found = lxgpFind(handle, s);
            // A duplicate may be found under its earlier id: if strings 3 and 5 are equal, looking
            // up 5 may give 3.
            check(found >= 1 && found <= i, "look-up of a string of the grammar");
        }
        const char* format = "";
        uint32_t formatNumber = wordAt(h->header + 48);
        // A number beyond the listed strings leaves the format empty, and the prefix check below
        // then asks only for the leading blank.
        if (formatNumber < strings.size()) format = strings[formatNumber];
        const char* nested[] = {" semantics/1.0(x\"y\")", "plain", nullptr};
        for (size_t round = 0; round < 4; ++round) {
            std::vector<int> ids;
            size_t length = 1 + (size ? data[round % size] % 12 : 0);
            for (size_t i = 0; i < length; ++i) {
                uint8_t b = size ? data[(round * 13 + i * 7) % size] : uint8_t(i);
                // Keeps ids within 1 to n - 1, so none ends the list early: with n = 5, byte 10
                // gives 1 + 10 % 4 = 3. Without such ids the raw byte is used.
                ids.push_back(n > 1 ? 1 + b % (n - 1) : b);
            }
            ids.push_back(0);
            // Starts outside the accepted values, so a call that leaves it unset is caught.
            int more = -1;
            char* text = nullptr;
            int matched = lxgpMatchN(handle, ids.data(), nested, &more, &text);
            check(matched == 0 || matched == 1, "match result");
            check((matched == 1) == (text != nullptr), "text without a match");
            check(more == 0 || more == 1 || more == 8, "more");
            if (text) {
                check(text[0] == ' ' && std::strncmp(text + 1, format, std::strlen(format)) == 0,
                      "text without its tag-format name");
            }
            lxgpDelete(text);
            // The same words by text, with the flags' word distance.
            std::vector<const char*> words;
            // For 0x90004 the distance is 9, so each word is followed by eight null slots; the
            // other flags give 1.
            size_t distance = (flags & 4) ? size_t(flags) >> 16 : 1;
            for (size_t i = 0; i + 1 < ids.size(); ++i) {
                words.push_back(strings[size_t(ids[i]) < strings.size() ? size_t(ids[i]) : 0]);
                for (size_t k = 1; k < distance; ++k)
                    words.push_back(nullptr);
            }
            // The count is of words, not slots: three words at distance 9 fill 27 entries but pass
            // 3.
            matched = lxgpMatch(handle, int(ids.size() - 1), words.data(), &more, &text);
            check((matched == 1) == (text != nullptr), "text without a match (words)");
            lxgpDelete(text);
        }
        lxgpClose(handle);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::string> kBases = bases();
    if (size > 1 << 16) return 0;
    lxgpStepBudget = 20000;
    if (size == 0 || data[0] % 2 == 0) {
        // The first byte only selects the mode and is left out of the image, though it still feeds
        // the id lists.
        std::string raw(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
        exercise(raw, data, size);
        std::string pkg;
        std::string error;
        if (kado_tools::WritePackage({{"bgf", raw}, {"fsm", "graph"}}, pkg, error))
            exercise(pkg, data, size);
        return 0;
    }
    // First byte 5 is odd and 5 >> 1 = 2, which picks the third base.
    std::string image = kBases[(data[0] >> 1) % kBases.size()];
    // Edits: a 16-bit offset and a byte.
    for (size_t at = 1; at + 3 <= size; at += 3) {
        // The remainder keeps each edit inside the image: offset 300 in a 200-byte image changes
        // byte 100. Later edits may overwrite earlier ones.
        size_t offset = (size_t(data[at]) | size_t(data[at + 1]) << 8) % image.size();
        image[offset] = char(data[at + 2]);
    }
    exercise(image, data, size);
    return 0;
}
