// Grammar-process functions: opening binary grammars, word look-up, the
// backtracking parser that writes a parse as bracketed text, and the
// translation of such a text into a script.
#include "lxgp.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "corvane.h"
#include "logfile.h"

// Upper limit on the work of one search. The Matcher counts its main steps and also the single
// moves of its inner loops, so a deep stack or a long alternative uses it up faster. Going past it
// ends the search without a match, even when a text was already built.
long lxgpStepBudget = 1000000;

namespace {

// An image shorter than 19 * 4 = 76 bytes is refused before a header word is read.
const int kHeaderWords = 19;  // words 0 to 18 are read
// Flags of parsRul::repeat. With kRptMandatory, the count says how many further repetitions must
// follow this one. With kRptPending, the item is not entered yet and the count says how many
// optional repetitions may still start. A bare count is an optional repetition in progress, and 0
// means the element is over when this item ends.
const int kRptMandatory = 1 << 30;
const int kRptPending = 1 << 29;
// The count has 24 bits, so an unbounded repeat is treated as 16777215 optional repetitions.
const int kRptCount = 0xFFFFFF;
// The low 24 bits of a token hold its number and the top four bits its class. For a reference, a
// word or a tag, the number indexes the string, rule or group tables.
const uint32_t kNumber = 0xFFFFFF;
const uint32_t kNeverMatches = 0xA0000001u;
const uint32_t kRootCaller = 0x10000000u;
const int kStackStart = 100;
const size_t kTextStart = 1000;
const size_t kTextLimit = 1 << 20;

// The body of a repeated word: the word that invoked it, then the end of
// the alternative; and a body that never matches, for a reference that
// names nothing.
const uint32_t kRptTerm[4] = {0x91000000u, 0xF0000000u, 0, 0};
// Both bodies begin with a header word although bodyOf hands out the address after it:
// rewindCursors walks backwards and needs a header or a 0 to stop at. The two zeros at the end
// close the alternative and then the body, as in the token array.
const uint32_t kNoBody[4] = {0x91000000u, kNeverMatches, 0, 0};

uint32_t wordAt(const unsigned char* p)
{
    // Copied byte by byte because an image, or a member inside a package, need not be aligned to
    // four bytes. The value is read in the byte order of the machine.
    uint32_t value;
    std::memcpy(&value, p, 4);
    return value;
}

uint32_t wordAt(const unsigned char* table, long long index) { return wordAt(table + 4 * index); }

const unsigned char* bytesOf(const void* p) { return static_cast<const unsigned char*>(p); }

// Classes used here: 1 rule reference, 2 group reference, 3 external reference, 4 word, 5 tag, 7
// repeat bound, 9 header, 0xF the word of a repeated word. Token 0 ends an alternative.
uint32_t classOf(uint32_t token) { return token >> 28; }
uint32_t topByte(uint32_t token) { return token >> 24; }
// The repeat kind in bits 24 to 26: 0 once, 1 optional, 2 zero or more, 3 one or more, 4 counted
// by two bound words that follow. For example, 0x43000007 is word 7, one or more times.
int tokenKind(uint32_t token) { return (int)((token >> 24) & 7); }
// 0x90 opens the body of a rule and 0x91 the body of a group.
bool isHeader(uint32_t token) { return topByte(token) == 0x90 || topByte(token) == 0x91; }

bool markOf(const unsigned char* grammar, long long length, bool* lbg2)
{
    // The mark occupies bytes 8 to 11, so twelve bytes must be there before they are compared.
    if (length < 12) return false;
    if (std::memcmp(grammar + 8, "LBG1", 4) == 0) {
        *lbg2 = false;
        return true;
    }
    if (std::memcmp(grammar + 8, "LBG2", 4) == 0) {
        *lbg2 = true;
        return true;
    }
    return false;
}

// The layout of a binary grammar, checked against its length.
struct Layout {
    const unsigned char* grammar = nullptr;
    long long length = 0;
    bool lbg2 = false;
    long long tokenOffset = 0;
    long long tokenWords = 0;  // T
    long long scanned = 0;     // E
    long long strings = 0;     // N
    long long stringStart = 0;
    long long stringEnd = 0;                // "LBG2": the tables begin here
    long long prologue = 0;                 // k
    long long groups = 0;                   // G
    const unsigned char* tables = nullptr;  // "LBG2"
};

uint32_t headerWord(const Layout& g, int n) { return wordAt(g.grammar, n); }

const unsigned char* tokensOf(const Layout& g) { return g.grammar + g.tokenOffset; }

// Header words, the token array and the string area inside the image; E, k
// and G; the last two scanned tokens 0 (so that every walk along a body
// meets the end of its alternative inside the array).
bool checkLayout(Layout& g)
{
    if (g.length < 4 * kHeaderWords) return false;
    // The offsets and counts are unsigned 32-bit words held in long long, so sums such as the
    // offset plus 4 * T cannot wrap around and slip past the length tests.
    g.tokenOffset = headerWord(g, 1);
    g.tokenWords = headerWord(g, 3);
    g.strings = headerWord(g, 6);
    // Each string needs at least its NUL, so more strings than bytes is impossible. The test also
    // bounds the loops and table sizes that depend on N.
    if (g.tokenWords < 3 || g.strings < 1 || g.strings > g.length) return false;
    if (g.tokenOffset + 4 * g.tokenWords > g.length) return false;
    // Word 17 is read as signed, and a value of 0 or less takes nothing away. Otherwise that many
    // word pairs at the end of the array are left out of the scan: T = 100 with 5 pairs gives E =
    // 90.
    long long pairs = (int32_t)headerWord(g, 17);
    g.scanned = pairs > 0 ? g.tokenWords - 2 * pairs : g.tokenWords;
    if (g.scanned < 3) return false;
    const unsigned char* tokens = tokensOf(g);
    if (wordAt(tokens, g.scanned - 1) != 0 || wordAt(tokens, g.scanned - 2) != 0) return false;
    g.prologue = -1;
    g.groups = 0;
    for (long long i = 0; i < g.scanned; ++i) {
        uint32_t t = wordAt(tokens, i);
        // The prologue is what stands before the first header, so the index of that header is also
        // its length. A grammar without a header has no rule to start from and is refused.
        if (isHeader(t) && g.prologue < 0) g.prologue = i;
        // Headers are counted, not distinct numbers. A group number must later be below this count
        // to have a place in the table.
        if (topByte(t) == 0x91) ++g.groups;
    }
    if (g.prologue < 0) return false;

    g.stringStart = g.tokenOffset + 4 * g.tokenWords;
    long long end = g.length;
    if (g.lbg2) {
        // In "LBG2", word 5 is the byte length of the string area. In "LBG1" the strings may run
        // up to the end of the image.
        end = g.stringStart + headerWord(g, 5);
        if (end > g.length) return false;
    }
    // N strings, each ended by a NUL inside the area.
    const char* area = reinterpret_cast<const char*>(g.grammar);
    // This pass is what lets buildTables, checkStoredTables and lxgpFind use plain strlen and
    // string comparison on the area later.
    long long at = g.stringStart;
    for (long long i = 0; i < g.strings; ++i) {
        if (at >= end) return false;
        const void* nul = std::memchr(area + at, 0, (size_t)(end - at));
        if (!nul) return false;
        at = static_cast<const char*>(nul) - area + 1;
    }
    g.stringEnd = end;
    if (g.lbg2) {
        // N string offsets, N rule starts, G group starts, and a start sequence of the k prologue
        // tokens plus four words. lxgpOpen allocates the same number for "LBG1".
        long long words = 2 * g.strings + g.groups + g.prologue + 4;
        if (g.stringEnd + 4 * words > g.length) return false;
        g.tables = g.grammar + g.stringEnd;
    }
    return true;
}

// The four tables, as the handle reads them.
struct Tables {
    const unsigned char* stringOffsets;
    const unsigned char* ruleStart;
    const unsigned char* groupStart;
    const unsigned char* startSequence;
};

Tables tablesAt(const unsigned char* base, long long strings, long long groups)
{
    Tables t;
    t.stringOffsets = base;
    // The rule table has N entries, as many as there are strings, because a rule's number is also
    // the number of the string that names it.
    t.ruleStart = base + 4 * strings;
    t.groupStart = groups > 0 ? t.ruleStart + 4 * strings : nullptr;
    t.startSequence = t.ruleStart + 4 * (strings + groups);
    return t;
}

uint32_t rootReference(const Layout& g)
{
    uint32_t root = headerWord(g, 7);
    // Turns the header's form into a reference token of kind 0: 0x91000003 becomes 0x20000003, a
    // reference to group 3. Since the kind is 0, the root element is entered exactly once.
    return topByte(root) == 0x91 ? 0x20000000u + (root & kNumber) : 0x10000000u + (root & kNumber);
}

// "LBG1": the tables computed in one pass over the strings and one over the
// tokens, into `block` (2N + G + k + 4 words).  False for a header that
// names a rule or group beyond its table.
bool buildTables(const Layout& g, uint32_t* block)
{
    Tables t = tablesAt(reinterpret_cast<const unsigned char*>(block), g.strings, g.groups);
    // The four parts lie in the order tablesAt expects. Both functions and the word count in
    // lxgpOpen must change together.
    uint32_t* offsets = block;
    uint32_t* rules = block + g.strings;
    uint32_t* groups = rules + g.strings;
    uint32_t* start = groups + g.groups;
    (void)t;
    const char* area = reinterpret_cast<const char*>(g.grammar) + g.stringStart;
    uint32_t offset = 0;
    for (long long i = 0; i < g.strings; ++i) {
        offsets[i] = offset;
        offset += (uint32_t)std::strlen(area + offset) + 1;
    }
    // A start of 0 means undefined. It cannot be a real start, because a body follows its header
    // and so begins at index 1 or later.
    std::memset(rules, 0, sizeof(uint32_t) * (size_t)(g.strings + g.groups));
    const unsigned char* tokens = tokensOf(g);
    // One 0 ends an alternative and two in a row end a body, so a header counts as the start of a
    // definition only directly after two zeros. Starting at 2 lets the first header after the
    // prologue count too.
    int zeros = 2;
    for (long long i = g.prologue; i < g.scanned; ++i) {
        uint32_t token = wordAt(tokens, i);
        if (token == 0) {
            ++zeros;
            continue;
        }
        if (zeros == 2) {
            uint32_t n = token & kNumber;
            if (topByte(token) == 0x90) {
                // The number comes from the image and is about to index the table, so it is
                // checked before the write. Group numbers get the same check below.
                if (n >= g.strings) return false;
                // The index of the first token after the header, relative to the token array. If a
                // number is defined twice, the later definition replaces the earlier one.
                rules[n] = (uint32_t)(i + 1);
            } else if (topByte(token) == 0x91) {
                if (n >= g.groups) return false;
                groups[n] = (uint32_t)(i + 1);
            } else {
                // Only reported: the body stays without a table entry, and a reference that needs
                // it is refused by checkNumbers.
                std::printf("Unexpected token %x after 2 end-tokens\n", token);
            }
        }
        zeros = 0;
    }
    // The start sequence is laid out like a group body: a header, the prologue, the root
    // reference, the 0 that ends it, and a caller word for the root item. With k = 2 the root
    // reference is word 3 and the caller word is word 5.
    start[0] = 0x91000000u;
    for (long long i = 0; i < g.prologue; ++i)
        start[1 + i] = wordAt(tokens, i);
    start[g.prologue + 1] = rootReference(g);
    start[g.prologue + 2] = 0;
    // This word must not be 0. The backtracking then finds something after the root's closing 0
    // and resumes the root instead of dropping it, which is how run learns that the search is
    // exhausted.
    start[g.prologue + 3] = kRootCaller;
    return true;
}

// "LBG2": the stored tables agree with the tokens: each string offset is
// the running one, each rule or group start follows a header of its own
// number, the start sequence is the one the tokens give.
bool checkStoredTables(const Layout& g, const Tables& t)
{
    const char* area = reinterpret_cast<const char*>(g.grammar) + g.stringStart;
    uint32_t offset = 0;
    for (long long i = 0; i < g.strings; ++i) {
        if (wordAt(t.stringOffsets, i) != offset) return false;
        offset += (uint32_t)std::strlen(area + offset) + 1;
    }
    const unsigned char* tokens = tokensOf(g);
    // A start of 0 is accepted as undefined. Any other must lie inside the scanned tokens and
    // directly follow the header with the same number, so a stored table cannot point into the
    // middle of a body.
    auto startFits = [&](uint32_t start, uint32_t header) {
        return start == 0 || (start >= 1 && start < (uint64_t)g.scanned &&
                              wordAt(tokens, (long long)start - 1) == header);
    };
    for (long long i = 0; i < g.strings; ++i)
        if (!startFits(wordAt(t.ruleStart, i), 0x90000000u | (uint32_t)i)) return false;
    for (long long i = 0; i < g.groups; ++i)
        if (!startFits(wordAt(t.groupStart, i), 0x91000000u | (uint32_t)i)) return false;
    if (wordAt(t.startSequence, 0) != 0x91000000u) return false;
    for (long long i = 0; i < g.prologue; ++i)
        if (wordAt(t.startSequence, 1 + i) != wordAt(tokens, i)) return false;
    return wordAt(t.startSequence, g.prologue + 1) == rootReference(g) &&
           wordAt(t.startSequence, g.prologue + 2) == 0 &&
           wordAt(t.startSequence, g.prologue + 3) == kRootCaller;
}

bool ruleDefined(const Layout& g, const Tables& t, uint32_t n)
{
    // The range test comes first because the table is indexed by a number from the image.
    return n < g.strings && wordAt(t.ruleStart, n) != 0;
}

bool groupDefined(const Layout& g, const Tables& t, uint32_t n)
{
    return n < g.groups && wordAt(t.groupStart, n) != 0;
}

// Every scanned token names what exists: references a defined rule or
// group, words, external references and tags a string; a counted repeat
// has its bounds inside the scanned tokens.  The header's root, tag-format
// name and language name likewise.
bool checkNumbers(const Layout& g, const Tables& t)
{
    const unsigned char* tokens = tokensOf(g);
    for (long long i = 0; i < g.scanned; ++i) {
        uint32_t token = wordAt(tokens, i);
        uint32_t n = token & kNumber;
        switch (classOf(token)) {
            case 0x1:
                if (!ruleDefined(g, t, n)) return false;
                break;
            case 0x2:
                if (!groupDefined(g, t, n)) return false;
                break;
            case 0x3:
            case 0x4:
            case 0x5:
                if (n >= g.strings) return false;
                break;
            default:
                break;
        }
        uint32_t cls = classOf(token);
        // After a counted token come the two bounds, with one extra word before them when bit 27
        // is set. With E = 50, a token at 47 is accepted without the extra word (bounds at 48 and
        // 49) and refused with it (bounds at 49 and 50).
        if ((cls == 0x1 || cls == 0x2 || cls == 0x4) && tokenKind(token) == 4) {
            long long extra = (token & 0x08000000u) ? 1 : 0;
            if (i + 2 + extra >= g.scanned) return false;
        }
    }
    uint32_t root = headerWord(g, 7);
    bool rootDefined = topByte(root) == 0x91 ? groupDefined(g, t, root & kNumber)
                                             : ruleDefined(g, t, root & kNumber);
    if (!rootDefined) return false;
    if (headerWord(g, 12) >= g.strings || headerWord(g, 18) >= g.strings) return false;
    // Word 13 is only the fallback for a word 18 of 0, as in lxgpLanguage, so its range matters
    // only then.
    return headerWord(g, 18) != 0 || headerWord(g, 13) < g.strings;
}

fsgHandle* handleOf(void* handle) { return static_cast<fsgHandle*>(handle); }

const char* stringOf(const fsgHandle& h, uint32_t n)
{
    if (n >= (uint32_t)h.stringCount) return "";
    return h.strings + wordAt(h.stringOffsets, (long long)n);
}

// ---- matching

class Matcher {
public:
    // The search uses the stack of the handle, so a handle can serve one search at a time. The
    // stack keeps finished elements as well as open ones, in the order they were entered;
    // buildText depends on that to replay the parse.
    Matcher(fsgHandle& h, const int* ids) : h_(h), s_(h.stack), ids_(ids) {}
    ~Matcher() { std::free(text_); }

    // 1 with a text, 0 without; gaveUp_ when the budget or the text limit
    // ended the search.
    int run()
    {
        // Forgets the items of the previous match on this handle.
        s_.count = 0;
        // The root has no parent (-1). Its cursor starts on the root reference, past the prologue,
        // because the prologue takes part in the text but not in the matching.
        parsRul root{-1, h_.startSequence + 4 * (h_.prologueLength + 3),
                     h_.startSequence + 4 * (h_.prologueLength + 1), 0, 0};
        append(root);
        p_ = 0;
        int r = push(0);
        // While the search goes on, r is the item to continue with and is at least 1. It becomes 0
        // only when backtracking has come down to the root, meaning there is nothing left to try.
        while (!done_ && !gaveUp_ && r != 0) {
            if (++steps_ > lxgpStepBudget) {
                budgetSpent_ = true;
                gaveUp_ = true;
                break;
            }
            r = step(r);
            // Tested again because one step can add many moves while it backtracks, looks for left
            // recursion or builds the text.
            if (steps_ > lxgpStepBudget) {
                budgetSpent_ = true;
                gaveUp_ = true;
            }
        }
        // A search that runs to its end keeps the first parse it found. One that gave up reports
        // no match, and the destructor frees whatever text there was.
        return !gaveUp_ && text_ ? 1 : 0;
    }

    char* takeText()
    {
        // Gives up ownership, so the destructor does not free what the caller receives.
        char* t = text_;
        text_ = nullptr;
        return t;
    }
    bool gaveUp() const { return gaveUp_; }
    bool budgetSpent() const { return budgetSpent_; }

private:
    parsRul& item(int x) { return s_.items[x]; }

    int append(const parsRul& value)
    {
        s_.append(value);
        if (s_.count > h_.stackHighWater) h_.stackHighWater = s_.count;
        return s_.count - 1;
    }

    // The number of the word a class-0xF token stands for.
    uint32_t invokingWord(int x) { return wordAt(item(x).caller) & kNumber; }

    int step(int r)
    {
        uint32_t t = wordAt(item(r).cursor);
        uint32_t cls = classOf(t);
        if (cls == 0xF) {
            // The body of a repeated word holds only a placeholder. The word itself is read from
            // the token that invoked the item and is then compared like a plain word.
            t = 0x40000000u | invokingWord(r);
            cls = 0x4;
        }
        if ((cls == 0x4 && tokenKind(t) == 0) || cls == 0x3) {
            // The input has run out where the grammar could take another word, so a longer input
            // might match. With a parse already in hand, both answers are known and the search
            // stops; otherwise it goes on looking for a complete parse.
            if (ids_[p_] == 0) {
                h_.more = 1;
                if (text_) {
                    done_ = true;
                    return r;
                }
                return backtrack();
            }
            // An external reference is compared in the same way as a word: its string number must
            // be the next id of the input.
            if ((uint32_t)ids_[p_] != (t & kNumber)) return backtrack();
            ++p_;
            item(r).cursor += 4;
            return r;
        }
        // Plain words were dealt with above, so this word has a repeat and gets an item of its
        // own, with kRptTerm as its body.
        if (cls == 0x4) return push(r);
        if (cls == 0x1 || cls == 0x2) {
            // A reference that leads back to itself before a word is consumed would be entered
            // without end, so that path is abandoned.
            if (item(r).start == p_ && leftRecursive(r, t)) return backtrack();
            return push(r);
        }
        if (t == 0) return endOfAlternative(r);
        if (t == kNeverMatches) return backtrack();
        // Tags, repeat bounds and other words consume no input and are stepped over. This is also
        // how the bounds behind a counted token are passed once its element is done.
        item(r).cursor += 4;
        return r;
    }

    // Whether r or an ancestor entered at this input position (the root
    // aside) was invoked by the same reference.
    bool leftRecursive(int r, uint32_t t)
    {
        // Clears the repeat kind and bit 27, so that a reference equals another to the same rule
        // or group whatever its repeat.
        const uint32_t mask = ~0x0F000000u;
        // An ancestor entered at an earlier position has consumed input since, so the walk can
        // stop there.
        for (int x = r; x > 0 && item(x).start == p_; x = item(x).parent) {
            ++steps_;
            if ((wordAt(item(x).caller) & mask) == (t & mask)) return true;
        }
        return false;
    }

    // The first token of the element that token t refers to.
    const unsigned char* bodyOf(uint32_t t)
    {
        uint32_t n = t & kNumber;
        const unsigned char* none = bytesOf(kNoBody) + 4;
        switch (classOf(t)) {
            case 0x4:
                return bytesOf(kRptTerm) + 4;
            case 0x1:
                if (n >= (uint32_t)h_.stringCount) return none;
                // The table holds an index in words, hence the factor 4. checkNumbers has made
                // sure that a reference in the scanned tokens names a defined rule.
                return h_.tokens + 4 * (size_t)wordAt(h_.ruleStart, (long long)n);
            case 0x2:
                if (n >= (uint32_t)h_.groupCount) return none;
                return h_.tokens + 4 * (size_t)wordAt(h_.groupStart, (long long)n);
            default:
                return none;
        }
    }

    // A repeat bound after the token at cursor: 0 the minimum, 1 the maximum.
    int bound(const unsigned char* cursor, uint32_t t, int which)
    {
        // The bounds follow the token directly, or one word later when bit 27 is set. checkNumbers
        // has made sure that both lie inside the scanned tokens.
        int skip = (t & 0x08000000u) ? 2 : 1;
        uint32_t value = wordAt(cursor + 4 * (skip + which));
        if (classOf(value) != 0x7)
            std::fprintf(stderr, "HUH? expected %s repeat value but found %x ?\n",
                         which == 0 ? "min" : "max", value);
        return (int)(value & kNumber);
    }

    // Enters the element whose token is at r's cursor.
    int push(int r)
    {
        const unsigned char* cursor = item(r).cursor;
        uint32_t t = wordAt(cursor);
        int kind = tokenKind(t);
        int d = 0;
        bool once = false;
        // d is the number of repetitions that must be made. One or more needs one, a counted
        // repeat its minimum, and the optional kinds none.
        if (kind == 3) {
            d = 1;
        } else if (kind == 4) {
            d = bound(cursor, t, 0);
        } else if (kind != 1 && kind != 2) {
            once = true;
        }
        // Nothing is required, so the element is first passed over and only a pending item is left
        // behind for backtracking.
        if (!once && d == 0) return pushRpt(r, kRptMandatory);
        // The repetition being entered is already taken off the count. For a repeat of 2 to 4, the
        // first item gets kRptMandatory with 1 left.
        parsRul entered{r, cursor, bodyOf(t), p_, once ? 0 : (kRptMandatory | (d - 1))};
        return append(entered);
    }

    // Starts the next repetition of the element at q's cursor, `s` the
    // repeat of the one before.
    int pushRpt(int q, int s)
    {
        const unsigned char* cursor = item(q).cursor;
        uint32_t t = wordAt(cursor);
        parsRul next{q, cursor, bodyOf(t), p_, 0};
        int optional = 0;
        // Worked through for 2 to 4: the first end enters a second mandatory repetition with 0
        // left, and the second end leaves a pending item with 4 - 2 = 2 optional ones.
        // Backtracking can turn that into a third repetition with 1 left, and its pending
        // successor into a fourth with 0.
        if (s & kRptMandatory) {
            int n = s & kRptCount;
            if (n > 0) {
                next.repeat = kRptMandatory | (n - 1);
                return append(next);
            }
            switch (tokenKind(t)) {
                case 1:
                    optional = 1;
                    break;
                case 2:
                case 3:
                    // After the one required repetition, "one or more" behaves just like "zero or
                    // more".
                    optional = kRptCount;
                    break;
                case 4: {
                    // A maximum below the minimum leaves no optional repetitions; the mandatory
                    // ones are still required.
                    int most = bound(cursor, t, 1) - bound(cursor, t, 0);
                    optional = most > 0 ? most : 0;
                    break;
                }
                default:
                    std::fprintf(stderr, "HUH? missing rpt flags in rule %x?\n", t);
                    break;
            }
        } else {
            optional = s & kRptCount;
        }
        // The pending item goes on the stack even with a count of 0. Backtracking drops it then,
        // but buildText needs it as the sign that the repeat ended here.
        next.repeat = kRptPending | optional;
        append(next);
        // The parser goes on behind the element at once, so fewer repetitions are tried before
        // more.
        item(q).cursor += 4;
        return q;
    }

    // An optional repetition that consumed no input is rejected, since it could be followed by
    // another empty one again and again. Mandatory ones may be empty because their number is
    // fixed. An item with repeat 0 ends the element, empty or not.
    int endOfAlternative(int r)
    {
        int repeat = item(r).repeat;
        if (repeat == 0) return normalEnd(r);
        if (p_ == item(r).start && !(repeat & kRptMandatory)) return backtrack();
        return pushRpt(item(r).parent, repeat);
    }

    // Moves the parent past the finished element. When the parent is the root, the whole grammar
    // has matched, which counts only if the input is used up too.
    int normalEnd(int r)
    {
        int q = item(r).parent;
        if (q != 0) {
            item(q).cursor += 4;
            return q;
        }
        if (ids_[p_] != 0) return backtrack();
        // Only the first complete parse becomes a text. Later ones are reached only while the
        // search still wants to know whether more input could follow.
        if (!text_ && !buildText()) {
            gaveUp_ = true;
            return r;
        }
        // Stops if it is already known that more input may follow. With flag 8 the value starts as
        // 8, so the search ends at the first parse; otherwise it goes on until a word is wanted
        // past the end or nothing is left.
        if (h_.more != 0) {
            done_ = true;
            return r;
        }
        return backtrack();
    }

    // Goes down from the newest item to the first one with another choice: a pending repetition
    // still allowed, or a further alternative. Items without one are dropped. Returns the item to
    // continue with, 0 for the root.
    int backtrack()
    {
        for (int x = s_.count - 1; x >= 0; --x) {
            ++steps_;
            parsRul& it = item(x);
            if (it.repeat & kRptPending) {
                int n = it.repeat & kRptCount;
                if (n > 0) {
                    // Writing the bare count clears the pending flag, so the item is now a
                    // repetition in progress. Its cursor is still on the first token of the body.
                    it.repeat = n - 1;
                    return resume(x);
                }
                s_.count = x;
                continue;
            }
            const unsigned char* c = it.cursor;
            // The rest of the failed alternative is skipped up to its closing 0. A second 0 after
            // it means that the body has no further alternative. The two zeros checkLayout demands
            // at the end of the array keep this walk inside it.
            while (wordAt(c) != 0) {
                c += 4;
                ++steps_;
            }
            c += 4;
            if (wordAt(c) == 0) {
                s_.count = x;
                continue;
            }
            it.cursor = c;
            return resume(x);
        }
        // Only a broken stack gets here: the root resumes at the latest.
        gaveUp_ = true;
        return 0;
    }

    // Undoes what happened after item x was entered: newer items go, the input position returns to
    // where x began, and the cursor of each ancestor returns to the token that led down to x.
    // Without the last part, an ancestor would carry on behind an element that is no longer
    // matched.
    int resume(int x)
    {
        s_.count = x + 1;
        int child = x;
        for (int a = item(x).parent; a >= 0; child = a, a = item(a).parent) {
            ++steps_;
            item(a).cursor = item(child).caller;
        }
        p_ = item(x).start;
        return x;
    }

    // ---- the parse text

    bool reserve(size_t more)
    {
        // One more byte for the NUL that add writes. A text that would need more than 1048576
        // bytes with it is refused, and the match then fails.
        size_t total = used_ + more + 1;
        if (total > kTextLimit) return false;
        if (total <= capacity_) return true;
        // The first block has 1000 bytes; later ones leave room to grow. A total of 1001 gives
        // 1001 + 125 + 512 = 1638.
        size_t wanted = capacity_ == 0 ? kTextStart : total + total / 8 + 512;
        if (wanted < total) wanted = total;
        char* grown = static_cast<char*>(std::realloc(text_, wanted));
        if (!grown) return false;
        text_ = grown;
        capacity_ = wanted;
        return true;
    }

    bool add(const char* piece, size_t length)
    {
        if (!reserve(length)) return false;
        std::memcpy(text_ + used_, piece, length);
        used_ += length;
        text_[used_] = '\0';
        return true;
    }
    bool add(const char* piece) { return add(piece, std::strlen(piece)); }

    // Takes the next text of the caller's list, which ends with a null pointer, or "?" when none
    // is left. If that text begins with the same format prefix as this one, the prefix is cut off
    // so that it stands only once, at the front.
    bool addNested()
    {
        const char* entry = "?";
        if (h_.nested && *h_.nested) entry = *h_.nested++;
        if (std::strncmp(entry, text_, prefix_) == 0) entry += prefix_;
        return add(entry);
    }

    // Every item's cursor back to the first token of its current alternative.
    void rewindCursors()
    {
        for (int x = 0; x < s_.count; ++x) {
            const unsigned char* c = item(x).cursor;
            // The word before an alternative is the 0 of the one before it or the header of the
            // body, so the walk back stops at either. For the root it stops at the header of the
            // start sequence, which brings the prologue's tags into the text.
            for (uint32_t before = topByte(wordAt(c - 4));
                 before != 0x00 && before != 0x90 && before != 0x91;
                 before = topByte(wordAt(c - 4))) {
                c -= 4;
                ++steps_;
            }
            item(x).cursor = c;
        }
    }

    // Replays the parse by walking the token bodies again and taking the stack items in order.
    // Rules are written in parentheses after their name, words in quotes and tags in "{!{" and
    // "}}!}"; groups leave no trace. With the format semantics/1.0, a rule top matching the word
    // yes gives " semantics/1.0(top"yes")".
    bool buildText()
    {
        rewindCursors();
        std::free(text_);
        text_ = nullptr;
        used_ = capacity_ = 0;
        const char* format = stringOf(h_, wordAt(h_.header, 12));
        if (!add(" ") || !add(format)) return false;
        // One more than the format because of the leading space.
        prefix_ = std::strlen(format) + 1;
        int cur = 0;
        int next = 1;
        bool ok = true;
        while (ok) {
            ++steps_;
            parsRul& it = item(cur);
            uint32_t t = wordAt(it.cursor);
            uint32_t cls = classOf(t);
            if (t == 0) {
                if (cur == 0) break;
                int finished = cur;
                cur = item(cur).parent;
                // The parent's cursor still stands on the reference that was entered, so its class
                // tells whether a parenthesis was opened.
                if (classOf(wordAt(item(cur).cursor)) == 0x1) ok = add(")");
                // With repeat 0 the element is over. Otherwise the cursor stays on the token,
                // because the next item on the stack is its next repetition or the pending item
                // that ends it.
                if (item(finished).repeat == 0) item(cur).cursor += 4;
                continue;
            }
            if (cls == 0xF || (cls == 0x4 && tokenKind(t) == 0)) {
                uint32_t n = cls == 0xF ? invokingWord(cur) : (t & kNumber);
                ok = add("\"") && add(stringOf(h_, n)) && add("\"");
                it.cursor += 4;
            } else if (cls == 0x5) {
                ok = add("{!{") && add(stringOf(h_, t & kNumber)) && add("}}!}");
                it.cursor += 4;
            } else if (cls == 0x3) {
                ok = addNested();
                it.cursor += 4;
            } else if (cls == 0x1 || cls == 0x2 || cls == 0x4) {
                if (next >= s_.count) break;
                int entered = next++;
                // The walk takes the items in their order on the stack: the
                // next one must have been entered from this very token.  A
                // grammar whose alternative holds a word that looks like its
                // start (a non-zero word with a top byte of 0, or a header)
                // sets the walk off its items, and then off the tokens.
                if (item(entered).parent != cur || item(entered).caller != it.cursor) return false;
                // The pending item was never entered: the repeat ends here, so the walk goes on
                // behind the token.
                if (item(entered).repeat & kRptPending) {
                    it.cursor += 4;
                } else {
                    if (cls == 0x1) ok = add("(") && add(stringOf(h_, t & kNumber));
                    cur = entered;
                }
            } else {
                it.cursor += 4;
            }
        }
        if (!ok) return false;
        if (next < s_.count) std::printf(" ??? walked %d of %d stack entries ??\n", next, s_.count);
        // A complete walk leaves the root's cursor on the closing 0; one word back is the root
        // reference, where the search had it.
        item(0).cursor -= 4;
        return true;
    }

    fsgHandle& h_;
    growable_array<parsRul>& s_;
    const int* ids_;
    int p_ = 0;
    long steps_ = 0;
    bool done_ = false;
    bool gaveUp_ = false;
    bool budgetSpent_ = false;
    char* text_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    size_t prefix_ = 0;
};

void reportBudget(fsgHandle& h)
{
    // One record per handle, however many inputs use up the budget.
    if (h.budgetReported) return;
    h.budgetReported = true;
    if (LoggerP->IsOn(LOG_ENG, 1))
        LoggerP->LogAs(LOG_ENG,
                       "lxgpMatchN: gave up after %ld steps; the grammar backtracks without end "
                       "over this input\n",
                       lxgpStepBudget);
}

}  // namespace

extern "C" {

int lxgpOpen(const void* image, int length, int flags, void** handle)
{
    if (handle) *handle = nullptr;
    // The out pointer is cleared before this test, so a failed open leaves null in it.
    if (!image || length < 0 || !handle) return LXGP_NOT_A_GRAMMAR;
    Layout g;
    FilePKG package(image, length);
    if (package.broken) return LXGP_NOT_A_GRAMMAR;
    // The image is either a package with the grammar as its member "bgf", or the grammar itself. A
    // missing mark has its own result code only in the first case.
    if (package.count > 0) {
        const char* member = nullptr;
        int size = package.Find("bgf", &member);
        if (size <= 0) return LXGP_NOT_A_GRAMMAR;
        g.grammar = bytesOf(member);
        g.length = size;
        if (!markOf(g.grammar, g.length, &g.lbg2)) return LXGP_NO_MARK;
    } else {
        g.grammar = bytesOf(image);
        g.length = length;
        if (!markOf(g.grammar, g.length, &g.lbg2)) return LXGP_NOT_A_GRAMMAR;
    }
    if (!checkLayout(g)) return LXGP_NOT_A_GRAMMAR;

    fsgHandle* h = new (std::nothrow) fsgHandle();
    if (!h) return LXGP_NOT_A_GRAMMAR;
    Tables t;
    if (g.lbg2) {
        t = tablesAt(g.tables, g.strings, g.groups);
        if (!checkStoredTables(g, t)) {
            // No tables are owned yet, so deleting the handle is enough.
            delete h;
            return LXGP_NOT_A_GRAMMAR;
        }
    } else {
        size_t words = (size_t)(2 * g.strings + g.groups + g.prologue + 4);
        h->ownedTables = new (std::nothrow) uint32_t[words];
        if (!h->ownedTables || !buildTables(g, h->ownedTables)) {
            lxgpClose(h);
            return LXGP_NOT_A_GRAMMAR;
        }
        t = tablesAt(reinterpret_cast<const unsigned char*>(h->ownedTables), g.strings, g.groups);
    }
    // Must come before the handle is handed out: the Matcher follows references and bounds relying
    // on these checks.
    if (!checkNumbers(g, t)) {
        lxgpClose(h);
        return LXGP_NOT_A_GRAMMAR;
    }
    // Bits used here: 1 ignores case in word look-up, 2 accepts "*" and "#" as star and pound, 4
    // takes the distance between words from the upper 16 bits, and 8 ends a search at its first
    // parse.
    h->flags = flags;
    h->stringCount = (int)g.strings;
    // The strings, the tokens, the header and, for "LBG2", the tables are pointers into the
    // grammar's bytes and not copies. Those bytes must stay in place and unchanged until
    // lxgpClose.
    h->strings = reinterpret_cast<const char*>(g.grammar) + g.stringStart;
    h->stringOffsets = t.stringOffsets;
    h->compare = (flags & 1) ? strcasecmp : std::strcmp;
    h->ruleStart = t.ruleStart;
    h->groupStart = t.groupStart;
    h->groupCount = (int)g.groups;
    h->startSequence = t.startSequence;
    h->prologueLength = (int)g.prologue;
    h->header = g.grammar;
    h->tokens = tokensOf(g);
    h->tokenCount = (int)g.scanned;
    try {
        // Can throw, and no exception may leave this C interface, so it is turned into the
        // ordinary failure result.
        h->stack.reserve(kStackStart);
    } catch (const std::bad_alloc&) {
        lxgpClose(h);
        return LXGP_NOT_A_GRAMMAR;
    }
    *handle = h;
    return 0;
}

void lxgpClose(void* handle)
{
    // A null handle is accepted. For "LBG2" ownedTables stays unset, since the tables belong to
    // the image.
    fsgHandle* h = handleOf(handle);
    if (!h) return;
    delete[] h->ownedTables;
    delete h;
}

int lxgpFind(void* handle, const char* word)
{
    fsgHandle* h = handleOf(handle);
    if (!h || !word) return 0;
    // String 0 is skipped because 0 stands for "not found" here and for the end of the id list in
    // matching. Of equal strings the lowest number is returned.
    for (int i = 1; i < h->stringCount; ++i)
        if (h->compare(word, h->strings + wordAt(h->stringOffsets, (long long)i)) == 0) return i;
    return 0;
}

int lxgpLanguage(void* handle, const char** name)
{
    fsgHandle* h = handleOf(handle);
    if (name) *name = nullptr;
    if (!h) return 0;
    // Word 18 names the language, and word 13 stands in when word 18 is 0. The return value is
    // header word 9, whatever name was found.
    uint32_t language = wordAt(h->header, 18);
    if (language == 0) language = wordAt(h->header, 13);
    if (name) *name = stringOf(*h, language);
    return (int)wordAt(h->header, 9);
}

const void* lxgpBgHead(void* handle)
{
    fsgHandle* h = handleOf(handle);
    return h ? h->header : nullptr;
}

int lxgpMatchN(void* handle, const int* ids, const char* const* nested, int* more, char** text)
{
    if (text) *text = nullptr;
    fsgHandle* h = handleOf(handle);
    // Without a first id there is no input: the result is no match, and nothing more is announced.
    if (!h || !ids || ids[0] == 0) {
        if (h) h->more = 0;
        if (more) *more = 0;
        return 0;
    }
    h->more = h->flags & 8;
    if (more) *more = h->more;
    // Lent for this call only: addNested moves the pointer through the caller's list, and it is
    // cleared before the return.
    h->nested = nested;
    int result = 0;
    bool gaveUp = false;
    try {
        Matcher matcher(*h, ids);
        result = matcher.run();
        gaveUp = matcher.gaveUp();
        if (matcher.budgetSpent()) reportBudget(*h);
        // The text becomes the caller's, to be released with lxgpDelete. Without a place to put
        // it, it is freed with the Matcher.
        if (result == 1 && text) *text = matcher.takeText();
    } catch (const std::bad_alloc&) {
        gaveUp = true;
        result = 0;
    }
    h->nested = nullptr;
    // A search that was cut short cannot say whether more input could follow, so it claims
    // nothing.
    if (gaveUp) h->more = 0;
    if (more) *more = h->more;
    return result;
}

int lxgpMatch(void* handle, int count, const char* const* words, int* more, char** text)
{
    if (text) *text = nullptr;
    fsgHandle* h = handleOf(handle);
    if (more) *more = h ? h->flags & 8 : 0;
    if (!h || count < 0 || (count > 0 && !words)) return 0;
    // Lets words sit at a fixed distance in a larger array: flags 0x00030004 reads words[0],
    // words[3], words[6] and so on.
    long long distance = (h->flags & 4) ? ((unsigned)h->flags >> 16) : 1;
    int* ids = new (std::nothrow) int[(size_t)count + 1];
    if (!ids) return 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const char* word = words[distance * i];
        // Null and empty entries are passed over, so fewer ids than count may result.
        if (!word || !*word) continue;
        int id = lxgpFind(h, word);
        // An unknown "*" or "#" is looked up again by its name. Another unknown single character
        // ends the input there, and the words before it are matched.
        if (id == 0 && (h->flags & 2) && word[1] == '\0') {
            if (word[0] != '*' && word[0] != '#') break;
            id = lxgpFind(h, word[0] == '*' ? "star" : "pound");
        }
        // A word the grammar does not contain cannot be part of a parse, so no search is started.
        if (id == 0) {
            delete[] ids;
            return 0;
        }
        ids[n++] = id;
    }
    ids[n] = 0;
    // An empty list of nested texts: an external reference shows up as "?" in the text.
    const char* const none[] = {nullptr};
    int result = lxgpMatchN(h, ids, none, more, text);
    delete[] ids;
    return result;
}

// For the texts of lxgpMatch, lxgpMatchN and a successful lxgpExpand. The message left by a failed
// lxgpExpand is a constant and must not come here.
void lxgpDelete(char* text) { std::free(text); }

}  // extern "C"

// The translation of a parse text into an ECMAScript program.
namespace {
namespace lxgp_expand {

const char kPrefixSemantics[] = " semantics/1.0";
const char kPrefixActionTags[] = " ECMAScript-ActionTags/1.0";
const char kNoRuleEnd[] = "No rulename terminator";
const char kNoClosingQuote[] = "Missing closing \"";
const char kNoTagEnd[] = "Missing closing }}!}";
const char kUnexpectedPiece[] = "Missing (){\"";
const char kNoFinalClose[] = "Missing final )";
const char kBadSeparator[] = "Invalid parse - unexpected separator - expected ( ) {!{ \"";
const char kTruncated[] = "Invalid parse - truncated?";
const char kNoMemory[] = "Out of memory";
const char kTagOpen[] = "{!{";
const char kTagClose[] = "}}!}";
const size_t kBufferStart = 1000;
const size_t kBufferStep = 1000;
const int kStackStart = 100;

// The growing output: a malloc'd block handed to the caller as it is.
class GrowStr {
public:
    GrowStr() = default;
    ~GrowStr() { std::free(start_); }
    GrowStr(const GrowStr&) = delete;
    GrowStr& operator=(const GrowStr&) = delete;

    // The failure is remembered: later additions do nothing and release returns null, so the
    // callers can write on without testing each call.
    bool failed() const { return failed_; }

    void add(const char* text, size_t n)
    {
        if (failed_ || n == 0) return;
        // Equality also grows the block, which keeps a byte for the NUL: with 1000 bytes and 990
        // used, 9 more fit and 10 do not.
        if (!start_ || n >= capacity_ - used_) grow(n);
        if (failed_) return;
        std::memcpy(start_ + used_, text, n);
        used_ += n;
        start_[used_] = '\0';
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void addNumber(int n)
    {
        char digits[16];
        int length = std::snprintf(digits, sizeof digits, "%d", n);
        if (length > 0) add(digits, (size_t)length);
    }

    // The text (NUL-terminated), now the caller's.
    char* release()
    {
        // An empty output still gives a valid empty string. This must be the last call on the
        // object, as the block no longer belongs to it.
        if (!start_) grow(0);
        if (failed_) return nullptr;
        char* text = start_;
        start_ = nullptr;
        return text;
    }

private:
    void grow(size_t n)
    {
        size_t needed = used_ + n + 1;
        // Catches a length so large that the sum wrapped around.
        if (needed < n) {
            failed_ = true;
            return;
        }
        // The first block has at least 1000 bytes; each later one has 1000 to spare beyond what is
        // needed.
        size_t size =
            start_ ? needed + kBufferStep : (needed > kBufferStart ? needed : kBufferStart);
        if (size < needed) {
            failed_ = true;
            return;
        }
        char* grown = static_cast<char*>(std::malloc(size));
        if (!grown) {
            failed_ = true;
            return;
        }
        if (start_) std::memcpy(grown, start_, used_);
        grown[used_] = '\0';
        std::free(start_);
        start_ = grown;
        capacity_ = size;
    }

    char* start_ = nullptr;
    size_t used_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The end of a rule name starting at p: the next "(", ")", double quote or
// "{!{"; null when the text ends first.
const char* ruleNameEnd(const char* p)
{
    for (; *p; ++p) {
        if (*p == '(' || *p == ')' || *p == '"') return p;
        // A single "{" may be part of a name; only the full tag opening ends it.
        if (startsWith(p, kTagOpen)) return p;
    }
    return nullptr;
}

// An item of the semantics/1.0 stack: a piece of the input ("(" and the
// rule name, a word with both quotes, or "{" and the tag text) and, for a
// closed rule, the number of its function.
struct stkItem {
    const char* text;
    int length;
    int function;
};

// A closed rule keeps its "(" text but has a function number above 0, so it counts as a child when
// the rule around it is closed.
bool openRule(const stkItem& item) { return item.function <= 0 && item.text[0] == '('; }

// One function for the rule of items[0] from its children.
void GenerateFunc(GrowStr& out, int n, const stkItem* items, int count)
{
    // The generated function returns the rule's value and leaves its text in the global $$$. The
    // caller has to read $$$ right after the call, before another function replaces it.
    out.add("function func");
    out.addNumber(n);
    out.add("() {\nvar $ = new Object ();\n");
    bool hasText = false;
    bool hasTag = false;
    for (int i = 1; i < count; ++i) {
        const stkItem& child = items[i];
        if (child.text[0] == '{') {
            // The item starts at the second "{" of the opening, so one character is skipped to
            // reach the tag's own text.
            out.add(child.text + 1, (size_t)child.length - 1);
            out.add(";\n");
            hasTag = true;
        } else if (child.text[0] == '"') {
            // The opening quote is written here and the one in the item is skipped, while its
            // closing quote is copied. Words yes and no give var _text = "yes" and then _text += "
            // " + "no".
            out.add(hasText ? "_text += \" \" + \"" : "var _text = \"");
            out.add(child.text + 1, (size_t)child.length - 1);
            out.add(";\n");
            hasText = true;
        } else {
            out.add("var $$ = func");
            out.addNumber(child.function);
            out.add("();\n");
            const char* name = child.text + 1;
            size_t nameLength = (size_t)child.length - 1;
            // A child rule is offered to the tags under its name: for city, $city is its value and
            // $city$ its text object. Names that begin with "<" get no variables.
            if (nameLength == 0 || name[0] != '<') {
                out.add("var $");
                out.add(name, nameLength);
                out.add(" = $$; var $");
                out.add(name, nameLength);
                out.add("$ = $$$;\n");
            }
            out.add(hasText ? "_text += \" \" + $$$.text;\n" : "var _text = $$$.text;\n");
            hasText = true;
        }
    }
    if (!hasText) out.add("var _text = \"\";\n");
    // Without a tag of its own the rule's value is its text.
    if (!hasTag) out.add("$ = _text;\n");
    out.add("$$$ = new Object(); $$$.text = _text; return $;\n}\n");
}

int fail(const char* message, char** out)
{
    *out = const_cast<char*>(message);  // a fixed text: never released
    return 0;
}

int handOver(GrowStr& buffer, char** out)
{
    char* text = buffer.release();
    if (!text) return fail(kNoMemory, out);
    *out = text;
    return 1;
}

int lengthBetween(const char* from, const char* to) { return (int)(to - from); }

int expandsi(const char* text, char** out)
{
    GrowStr buffer;
    growable_array<stkItem> stack(kStackStart);
    stack.reserve(kStackStart);
    // Declared outside the functions, because they pass their texts to one another through it.
    buffer.add("var $$$;\n");
    int functions = 0;
    const char* p = text;
    for (;;) {
        if (*p == '\0') break;
        if (*p == '(') {
            const char* end = ruleNameEnd(p + 1);
            if (!end) return fail(kNoRuleEnd, out);
            // The items point into the input text and are not NUL-terminated, so their length goes
            // with them. The item includes the "(", which marks it as a rule.
            stack.append({p, lengthBetween(p, end), 0});
            p = end;
        } else if (*p == '"') {
            const char* end = std::strchr(p + 1, '"');
            if (!end) return fail(kNoClosingQuote, out);
            stack.append({p, lengthBetween(p, end) + 1, 0});
            p = end + 1;
        } else if (startsWith(p, kTagOpen)) {
            const char* tag = p + 3;
            const char* end = std::strstr(tag, kTagClose);
            if (!end) return fail(kNoTagEnd, out);
            // A tag before the first rule belongs to the whole program and is written outside the
            // functions, as it stands.
            if (stack.count == 0) {
                buffer.add(tag, (size_t)(end - tag));
                buffer.add(";\n");
            } else {
                stack.append({tag - 1, lengthBetween(tag, end) + 1, 0});
            }
            p = end + 4;
        } else if (*p == ')') {
            int rule = stack.count - 1;
            // The nearest rule still open is the one this parenthesis closes; the items above it
            // are its children.
            while (rule >= 0 && !openRule(stack.items[rule]))
                --rule;
            if (rule < 0) return fail(kUnexpectedPiece, out);
            if (functions == INT_MAX) return fail(kNoMemory, out);
            ++functions;
            // Inner rules close first, so a function is written before the one that calls it. For
            // (a(b"x")), b becomes func1 and a becomes func2, and the program ends by calling
            // func2.
            GenerateFunc(buffer, functions, stack.items + rule, stack.count - rule);
            // The children are now part of the function. The rule itself stays, as a single child
            // of the rule around it.
            stack.count = rule + 1;
            stack.items[rule].function = functions;
            ++p;
        } else {
            return fail(kUnexpectedPiece, out);
        }
    }
    // The one item left must be the outermost rule, closed.
    if (stack.count != 1 || stack.items[0].function <= 0) {
        std::fprintf(stderr, "stack has %d entries ... should have only 1\n", stack.count);
        return fail(kNoFinalClose, out);
    }
    buffer.add("func");
    buffer.addNumber(stack.items[0].function);
    buffer.add("();\n");
    return handOver(buffer, out);
}

// A rule level of the ECMAScript-ActionTags/1.0 translation.
struct Level {
    const char* name;
    int nameLength;
    int assigned;  // 0 until the level has a value statement
};

// Indexed by Level::assigned: the first value at a level declares _value, and later ones are
// appended after a space.
const char* const assignVal[2] = {"var _value = ", "_value += ' ' + "};
// Also indexed by assigned: the value of a rule whose tags set none, an empty string or the _value
// gathered so far.
const char* const defaultVal[2] = {"\"\";\n", "_value;\n"};

const char kRulePrelude[] =
    "function Rule() { this.$value = undefined; }\n"
    "Rule.prototype.toString = function() { return this.$value.toString(); };\n"
    "Rule.prototype.valueOf = function() { return this.$value.valueOf(); };\n";
const char kOutermostEnd[] =
    "for ( var prop in this )\n"
    " if ( prop != '$value' && prop != '$tts' && prop != '_constructor'   && prop != "
    "'toString' && prop != 'valueOf' )\n"
    "  return this;\n"
    "if ( typeof(this.$value) == 'boolean' ) return this.$value;\n"
    "else return String(this.$value);\n"
    "};\n$";

int expandat(const char* text, char** out)
{
    GrowStr buffer;
    growable_array<Level> levels(kStackStart);
    levels.reserve(kStackStart);
    // A base level outside the rules. It has no name and is never closed, so a count of 1 means
    // that no rule is open.
    levels.append({nullptr, 0, 0});
    buffer.add(kRulePrelude);
    const char* p = text;
    for (;;) {
        // Fetched anew for each piece, since a rule opened or closed in the last round changed
        // which level is on top.
        Level& current = levels.items[levels.count - 1];
        char c = *p;
        if (c == '{') {
            if (startsWith(p, kTagOpen)) {
                const char* tag = p + 3;
                const char* end = std::strstr(tag, kTagClose);
                if (!end) return fail(kNoTagEnd, out);
                // A tag is copied to the place where it stands: into the constructor of the open
                // rule, or before the rules when none is open.
                buffer.add(tag, (size_t)(end - tag));
                buffer.add(";\n");
                p = end + 4;
                continue;
            }
            // A lone "{" is dropped; only a ")" may follow it.
            ++p;
            if (*p != ')') return fail(kBadSeparator, out);
            c = ')';
        }
        if (c == '\0') {
            if (levels.count > 1) {
                std::fprintf(stderr, "Unbalanced parse?  level %d\n", levels.count - 1);
                return fail(kTruncated, out);
            }
            return handOver(buffer, out);
        }
        if (c == '"') {
            const char* end = std::strchr(p + 1, '"');
            if (!end) return fail(kNoClosingQuote, out);
            // The word is copied with its own quotes: yes followed by no gives var _value = "yes"
            // and _value += ' ' + "no".
            buffer.add(assignVal[current.assigned]);
            buffer.add(p, (size_t)(end - p) + 1);
            buffer.add(";\n");
            current.assigned = 1;
            p = end + 1;
        } else if (c == '(') {
            const char* name = p + 1;
            const char* end = ruleNameEnd(name);
            if (!end) return fail(kNoRuleEnd, out);
            size_t n = (size_t)(end - name);
            buffer.add("var $");
            buffer.add(name, n);
            buffer.add(" = new Rule();\n$");
            buffer.add(name, n);
            buffer.add("._constructor = function() {\n");
            // The name is kept because closing the rule needs it again to call the constructor and
            // refer to its object.
            levels.append({name, lengthBetween(name, end), 0});
            p = end;
        } else if (c == ')') {
            // A ")" that closes no rule.
            if (levels.count < 2) return fail(kBadSeparator, out);
            Level closed = current;
            buffer.add("if (this.$value==undefined) this.$value = ");
            buffer.add(defaultVal[closed.assigned]);
            --levels.count;
            Level& below = levels.items[levels.count - 1];
            // Closing the outermost rule ends the program with the call that yields the result. An
            // inner rule is called at once, inside the constructor around it.
            if (levels.count == 1) {
                buffer.add(kOutermostEnd);
                buffer.add(closed.name, (size_t)closed.nameLength);
                buffer.add("._constructor();\n");
            } else {
                buffer.add("};\n$");
                buffer.add(closed.name, (size_t)closed.nameLength);
                buffer.add("._constructor();\nvar $ = $");
                buffer.add(closed.name, (size_t)closed.nameLength);
                buffer.add(";\n");
                // The inner rule's object joins the value of the rule around it just as a word
                // would.
                buffer.add(assignVal[below.assigned]);
                buffer.add("$;\n");
                below.assigned = 1;
            }
            ++p;
        } else {
            return fail(kBadSeparator, out);
        }
    }
}

// A text of another format: a function that returns it as a string.
int expandOther(const char* text, char** out)
{
    // The text is copied as it stands, so a text with double quotes, as matched words have, is put
    // between single ones.
    char quote = std::strchr(text, '"') ? '\'' : '"';
    GrowStr buffer;
    buffer.add("function func1() {\nreturn ");
    buffer.add(&quote, 1);
    buffer.add(text);
    buffer.add(&quote, 1);
    buffer.add("; };\nfunc1();\n");
    return handOver(buffer, out);
}

}  // namespace lxgp_expand
}  // namespace

extern "C" {

int lxgpExpand(const char* text, char** out)
{
    using namespace lxgp_expand;
    char* ignored = nullptr;
    if (!out) out = &ignored;
    // A missing text is treated as empty and ends up in expandOther, which makes a function
    // returning an empty string.
    if (!text) text = "";
    try {
        // 14 and 26 are the lengths of the two prefixes with their leading space, so the
        // translators start at the first tag or rule. They must change together with the prefixes.
        if (startsWith(text, kPrefixSemantics)) return expandsi(text + 14, out);
        if (startsWith(text, kPrefixActionTags)) return expandat(text + 26, out);
        return expandOther(text, out);
    } catch (const std::bad_alloc&) {
        // Comes from the item and level stacks; GrowStr reports its own failures through handOver
        // instead.
        return fail(kNoMemory, out);
    }
}

}  // extern "C"
