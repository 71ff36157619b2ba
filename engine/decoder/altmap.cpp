// Alternates: reading the alternates file of an utterance, gluing its
// hypotheses into chains over a time window, and the best 16 phrases.
#include "altmap.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dc_vocab.h"
#include "dc_vocab_list.h"
#include "dec.h"
#include "deco_clients.h"
#include "deco_log.h"
#include "logfile.h"
#include "server_text.h"
#include "session.h"
#include "session_log.h"
#include "shared_file_image.h"
#include "spchacom.h"
#include "tagmap.h"

namespace {
namespace altmap_unit {

const char kGetList[] = "AltMap::Get_List";
const char kMsgStorage[] = "DRQAE0001W: %s %s: Failed to allocate storage for '%s'.";
const char kMsgWindow[] = "DRQAE0002W: %s %s: Received invalid parameter for start or end time.";
// The silence word: silences are told by this pointer, not by the text.
const char kSilence[] = "<SILENCE>";
// Marks a line holding a whole phrase: its second field is then the end time of the last word,
// where other lines give a start and an end time.
const int kPhraseLine = -99;
// Added to the phrase-only results between the two passes of search. The second pass meets the
// same chains again with their raw totals, and storeCandidate keeps whichever score is higher.
const int kPhraseBonus = 10000;
// Nodes one query may create: a file whose chains never reach the window's
// end would otherwise be searched without end.
const int kNodeLimit = 4000000;
// Every this many queries the pool gives back all but its first chunk.
const int kPoolReleaseEvery = 256;

// Compares addresses, so a word that the file itself spells "<SILENCE>" is a copy in the pool and
// counts as an ordinary word. Code that creates a silence must store kSilence itself, as
// setSilenceWord does.
bool isSilence(const altWord* word) { return word->text == kSilence; }

// Totals are summed in long long and brought back to int here, so that a large sum stops at the
// int limits instead of wrapping.
int clampToInt(long long value)
{
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}

// The fields of one line, read with bounds: blanks separate them.
class LineFields {
public:
    explicit LineFields(const char* line) : p_(line) {}

    bool atEnd()
    {
        skipBlanks();
        return *p_ == '\0';
    }

    // A decimal int; false (nothing read) when the field is missing, not a
    // number or out of range.
    bool number(int& value)
    {
        skipBlanks();
        // Scans with a copy: p_ passes the field only once it is accepted, so after a failure the
        // next read meets the same field again.
        const char* q = p_;
        bool negative = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (*q < '0' || *q > '9') return false;
        long long v = 0;
        while (*q >= '0' && *q <= '9') {
            v = v * 10 + (*q - '0');
            // The extra 1 lets 2147483648 through so that -2147483648 can be read; the range test
            // after the sign refuses it when positive. Leaving here also keeps v from overflowing
            // on a long run of digits.
            if (v > (long long)INT_MAX + 1) return false;
            ++q;
        }
        // A number has to end at a blank or at the end of the line, so "12a" is refused rather
        // than read as 12.
        if (*q != '\0' && *q != ' ' && *q != '\t') return false;
        if (negative) v = -v;
        if (v > INT_MAX || v < INT_MIN) return false;
        value = (int)v;
        p_ = q;
        return true;
    }

    // Points just behind the last field read, which lets readLine hand the remainder of a line to
    // parseWords.
    const char* rest() const { return p_; }

    bool nextIsTilde()
    {
        skipBlanks();
        return *p_ == '~';
    }

    // A spelling field, written with its NUL at out (room enough: the
    // field's bytes); false when it is missing or its tilde is not closed.
    bool text(char* out, int& length)
    {
        skipBlanks();
        if (*p_ == '\0') return false;
        length = 0;
        // A field in tildes may hold blanks, and a doubled tilde inside it stands for one: ~a
        // b~~c~ gives "a b~c". The first tilde that is not doubled closes the field, and reading
        // goes on right behind it, with or without a blank.
        if (*p_ == '~') {
            const char* q = p_ + 1;
            for (;;) {
                if (*q == '\0') return false;
                if (*q == '~') {
                    if (q[1] != '~') break;
                    ++q;
                }
                out[length++] = *q++;
            }
            p_ = q + 1;
        } else {
            while (*p_ != '\0' && *p_ != ' ' && *p_ != '\t')
                out[length++] = *p_++;
        }
        out[length] = '\0';
        return true;
    }

private:
    void skipBlanks()
    {
        while (*p_ == ' ' || *p_ == '\t')
            ++p_;
    }

    const char* p_;
};

// The pieces of a recognised spelling: split at blanks, single quotes
// grouping words (the quotes are not kept).
class Pieces {
public:
    explicit Pieces(const char* text) : p_(text ? text : "") {}

    // The next piece (start and length); false at the end.
    bool next(const char*& start, int& length)
    {
        while (*p_ == ' ')
            ++p_;
        if (*p_ == '\0') return false;
        // With a closing quote the group is one piece: 'New York' city gives "New York", then
        // "city". Without one, the quote is an ordinary character and the piece runs to the next
        // blank. Quotes inside a word are not treated as grouping.
        if (*p_ == '\'') {
            const char* close = std::strchr(p_ + 1, '\'');
            if (close) {
                start = p_ + 1;
                length = (int)(close - start);
                p_ = close + 1;
                return true;
            }
        }
        start = p_;
        while (*p_ != '\0' && *p_ != ' ')
            ++p_;
        length = (int)(p_ - start);
        return true;
    }

private:
    const char* p_;
};

// Compares spellings only. Chains with the same words but other times, flags, scores or second
// texts count as one alternative, which is how storeCandidate avoids duplicates.
bool sameWords(const altphrase& a, const altWord* const* words, int first, int last)
{
    if (a.count != last - first + 1) return false;
    for (int i = 0; i < a.count; ++i)
        if (std::strcmp(a.words[i].text, words[first + i]->text) != 0) return false;
    return true;
}

}  // namespace altmap_unit
}  // namespace

using altmap_unit::kSilence;

AltStringPool::~AltStringPool()
{
    for (Chunk& c : chunks_)
        std::free(c.bytes);
}

// Returns a copy that stays in place until restart or destruction: a new chunk is added beside the
// old ones, and growing chunks_ moves only the pointers to them. The result points behind the
// length prefix. Null means a negative n or no memory. For n = 5 the entry takes 2 + 5 + 1 = 8
// bytes; for n = 4 it takes 7, padded to 8.
const char* AltStringPool::copy(const char* text, int n)
{
    if (n < 0) return nullptr;
    // A 16-bit length, the text and a NUL, padded to an even size.
    int need = (2 + n + 1 + 1) & ~1;
    // Moves on to a later chunk, kept from an earlier query, when the current one is too full. The
    // space left behind stays unused until restart.
    while (current_ < (int)chunks_.size() && chunks_[current_].size - used_ < need) {
        ++current_;
        used_ = 0;
    }
    if (current_ >= (int)chunks_.size()) {
        // Chunks grow with the request and with the previous chunk: a first request of 8 bytes
        // allocates 128 + 0 + 200 = 328, and if the next chunk is also opened by 8 bytes it gets
        // 128 + 164 + 200 = 492.
        long long previous = chunks_.empty() ? 0 : chunks_.back().size;
        long long size = 16LL * need + previous / 2 + 200;
        if (size > INT_MAX) return nullptr;
        char* bytes = static_cast<char*>(std::malloc((size_t)size));
        if (!bytes) return nullptr;
        try {
            chunks_.push_back({bytes, (int)size});
        } catch (const std::bad_alloc&) {
            std::free(bytes);
            return nullptr;
        }
        current_ = (int)chunks_.size() - 1;
        used_ = 0;
    }
    char* at = chunks_[current_].bytes + used_;
    uint16_t length = (uint16_t)(n > 0xFFFF ? 0xFFFF : n);
    std::memcpy(at, &length, 2);
    if (n > 0) std::memcpy(at + 2, text, (size_t)n);
    at[2 + n] = '\0';
    used_ += need;
    return at + 2;
}

// Makes the whole pool writable again, so texts handed out earlier, including those in the last
// query's result, must no longer be used. Without release_all the chunks are kept for reuse.
void AltStringPool::restart(bool release_all)
{
    if (release_all) {
        for (size_t i = 1; i < chunks_.size(); ++i)
            std::free(chunks_[i].bytes);
        if (chunks_.size() > 1) chunks_.resize(1);
    }
    current_ = 0;
    used_ = 0;
}

AltMap::AltMap() { std::memset(alts_, 0, sizeof alts_); }

AltMap::~AltMap()
{
    // Stacked nodes go to the free list first, so the loop below deletes them together with the
    // spare ones.
    clearSearch();
    for (AltNode* node : free_nodes_)
        delete node;
    delete[] words_;
    delete[] indices_;
}

// Takes a numeric prefix of control bytes off a spelling, moves text past it and returns its
// value, or 0 when the spelling starts with none. Byte 1 is followed by up to two bytes subtracted
// from 0xFFFF: 01 02 03 gives 0xFFFF - 0x0203 = 0xFDFC. Bytes 0x10 to 0x1F carry four bits each,
// lowest first: 13 12 gives 0x23. A single byte from 2 to 15 is its own value.
int AltMap::stripFlag(const char*& text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int value = 0;
    if (p[0] == 1) {
        int high = p[1];
        int low = high ? p[2] : 0;
        value = 0xFFFF - (high << 8 | low);
        // Counts only the bytes that are there, so text stops at the NUL when the prefix is cut
        // short and never passes it.
        int removed = 1 + (p[1] ? 1 : 0) + (p[1] && p[2] ? 1 : 0);
        text += removed;
    } else if (p[0] >= 0x10 && p[0] <= 0x1F) {
        int shift = 0;
        while (*p >= 0x10 && *p <= 0x1F) {
            // Digits beyond 32 bits are still removed from the spelling but no longer change the
            // value.
            if (shift < 32) value |= (int)((unsigned)(*p & 0x0F) << shift);
            shift += 4;
            ++p;
            ++text;
        }
    } else if (p[0] >= 2 && p[0] <= 15) {
        value = p[0];
        ++text;
    }
    return value;
}

// Marks the points start to end, both included, clipped to the window; marks_[0] stands for
// left_start_. A span wholly outside marks nothing. The long long counter lets the loop end even
// when the last point is INT_MAX.
void AltMap::markTime(int start, int end)
{
    long long from = start > left_start_ ? start : left_start_;
    long long to = end < right_end_ ? end : right_end_;
    for (long long t = from; t <= to; ++t)
        marks_[(size_t)(t - left_start_)] = 1;
}

// Takes a node from the free list before allocating one. node_number counts both kinds, so
// kNodeLimit bounds the search steps of a query rather than its memory. The length counts spoken
// words: a silence adds 0.
AltNode* AltMap::newNode(altWord* word)
{
    AltNode* node;
    if (!free_nodes_.empty()) {
        node = free_nodes_.back();
        free_nodes_.pop_back();
    } else {
        node = new (std::nothrow) AltNode;
        if (!node) return nullptr;
    }
    ++node_number;
    deco_log(LOG_NBST, 3, "New node %d: '%s' from %d to %d\n", node_number,
             escape_log_controls(word->text).c_str(), word->start, word->end);
    node->word = word;
    node->previous = nullptr;
    node->below = nullptr;
    node->references = 0;
    node->length = altmap_unit::isSilence(word) ? 0 : 1;
    return node;
}

// Makes a chain one word longer without touching the stack. The new node inherits node's below
// link, so a caller can put it in node's place just by setting head_. Null means that the chain is
// full, the node limit is reached or memory ran out; node is then unchanged and can still be used.
AltNode* AltMap::extend(AltNode* node, altWord* word)
{
    if (!node || node->length >= ALT_PHRASE_WORDS || node_number >= altmap_unit::kNodeLimit)
        return nullptr;
    AltNode* next = newNode(word);
    if (!next) return nullptr;
    next->previous = node;
    next->below = node->below;
    next->length = node->length + (altmap_unit::isSilence(word) ? 0 : 1);
    ++node->references;
    return next;
}

void AltMap::addOnTop(AltNode* node)
{
    node->below = head_;
    head_ = node;
}

// Frees the top chain. Nodes on the stack have no references, because an extended node leaves the
// stack and is reached only through its successors. clearSearch depends on this: a referenced node
// left on top would be refused here and its loop would not end.
void AltMap::deleteNode(AltNode* node)
{
    if (node != head_) {
        deco_log(LOG_NBST, 3, "Request to delete node not on top of stack.\n");
        return;
    }
    if (node->references > 0) {
        deco_log(LOG_NBST, 3, "This stackTop is referenced by some other node.\n");
        return;
    }
    head_ = node->below;
    AltNode* previous = node->previous;
    free_nodes_.push_back(node);
    // Walks back along the chain and frees each node whose last successor has gone. If q has two
    // extensions, deleting the first leaves q with one reference and stops here; deleting the
    // second frees q and goes on to q's predecessor.
    while (previous) {
        if (--previous->references > 0) break;
        AltNode* next = previous->previous;
        free_nodes_.push_back(previous);
        previous = next;
    }
}

void AltMap::clearSearch()
{
    while (head_)
        deleteNode(head_);
}

// Bridges gaps that no phrase line covers; word lines set no marks. The silence takes in the
// marked point on either side, so its times equal the end and start of its neighbours. With
// left_start_ 100 and points 105 to 109 unmarked, run is 5 and t is 10, which gives a silence from
// 104 to 110. Runs that start at the first two points, or reach the last point or the one before
// it, give no silence.
void AltMap::setSilenceWord()
{
    long long points = (long long)right_end_ - left_start_ + 1;
    long long t = 0;
    while (t < points) {
        if (marks_[(size_t)t]) {
            ++t;
            continue;
        }
        long long run = t;
        while (t < points && !marks_[(size_t)t])
            ++t;
        // The run [run, t - 1]; t is the marked point after it.
        if (run < 2 || t >= points - 1) continue;
        altphrase silence;
        silence.count = 1;
        silence.score = 0;
        altWord& w = silence.words[0];
        w.text = kSilence;
        w.second = nullptr;
        w.score = 0;
        w.flag = 0;
        w.start = (int)(left_start_ + run - 1);
        w.end = (int)(left_start_ + t);
        deco_log(LOG_NBST, 2, "Add a silence with start %d, end %d\n", w.start, w.end);
        tempPhrases.append(silence);
    }
}

// Fills the stack with the chains that may begin a result: entries starting between left_start_
// and left_end_. Mode 1 takes phrases only, mode 0 words as well. Both loops run backwards so that
// the first entry of the file ends on top, and phrases lie above words, so gluePhrase tries them
// first.
void AltMap::setEndNodeStack(int mode)
{
    if (mode == 0) {
        for (int i = tempWords.count - 1; i >= 0; --i) {
            altWord* w = &tempWords.items[i];
            if (w->start < left_start_ || w->start > left_end_) continue;
            if (AltNode* node = newNode(w)) addOnTop(node);
        }
    }
    for (int i = tempPhrases.count - 1; i >= 0; --i) {
        altphrase& p = tempPhrases.items[i];
        if (p.words[0].start < left_start_ || p.words[0].start > left_end_) continue;
        AltNode* node = newNode(&p.words[0]);
        if (!node) continue;
        addOnTop(node);
        for (int k = 1; k < p.count; ++k) {
            AltNode* next = extend(node, &p.words[k]);
            if (!next) break;
            // The longer chain replaces the shorter one on the stack, as extend copied its below
            // link. If extend fails midway, the part built so far stays as a chain.
            head_ = next;
            node = next;
        }
    }
}

int AltMap::startOf(bool phrase, int index) const
{
    return phrase ? tempPhrases.items[index].words[0].start : tempWords.items[index].start;
}

// The entries in order of their start time, entries of one start in file
// order, so that a time's entries are found by binary search.
void AltMap::orderByStart()
{
    for (int pass = 0; pass < 2; ++pass) {
        bool phrase = pass == 1;
        std::vector<int>& order = phrase ? phrase_order_ : word_order_;
        int n = phrase ? tempPhrases.count : tempWords.count;
        order.resize((size_t)n);
        for (int i = 0; i < n; ++i)
            order[(size_t)i] = i;
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            int sa = startOf(phrase, a), sb = startOf(phrase, b);
            return sa < sb || (sa == sb && a < b);
        });
    }
}

// The range [from, to) of `order` whose entries start at t.
void AltMap::startingAt(const std::vector<int>& order, int t, bool phrase, int& from, int& to) const
{
    // The two searches pass their arguments in opposite order, element first for lower_bound and
    // time first for upper_bound, hence two comparisons. For entries starting at 5, 8, 8, 9 and t
    // = 8 the range is [1, 3); from equals to when nothing starts at t.
    auto before = [&](int index, int time) { return startOf(phrase, index) < time; };
    auto after = [&](int time, int index) { return time < startOf(phrase, index); };
    from = (int)(std::lower_bound(order.begin(), order.end(), t, before) - order.begin());
    to = (int)(std::upper_bound(order.begin() + from, order.end(), t, after) - order.begin());
}

// Depth-first search on the stack. The top chain is replaced by its extensions, the entries that
// start exactly where it ends; a chain that cannot be extended is handed to retrievePhrases if it
// ends in the right range, then freed. It terminates because readLine gives an entry an end later
// than its start. When ALT_CHAIN_LIMIT stops it early, chains stay on the stack, so the caller has
// to run clearSearch.
void AltMap::gluePhrase(int mode)
{
    while (head_ && phrases_tried <= ALT_CHAIN_LIMIT) {
        AltNode* q = head_;
        int e = q->word->end;
        bool extended = false;
        // The first extension takes q's place and later ones go on top of it. q leaves the stack
        // but stays alive through their references.
        auto place = [&](AltNode* node) {
            if (!extended) {
                node->below = q->below;
                head_ = node;
                extended = true;
            } else {
                node->below = head_;
                head_ = node;
            }
        };
        if (mode == 0) {
            int from, to;
            startingAt(word_order_, e, false, from, to);
            for (int i = to - 1; i >= from; --i) {
                altWord* w = &tempWords.items[word_order_[(size_t)i]];
                if (AltNode* node = extend(q, w)) {
                    deco_log(LOG_NBST, 3, "Got a word timing-match.\n");
                    place(node);
                }
            }
        }
        int from, to;
        startingAt(phrase_order_, e, true, from, to);
        for (int i = to - 1; i >= from; --i) {
            altphrase& p = tempPhrases.items[phrase_order_[(size_t)i]];
            AltNode* node = extend(q, &p.words[0]);
            if (!node) continue;
            // The inner nodes of a phrase never enter the stack; only its last node is placed.
            // They are freed through deleteNode's walk back.
            for (int k = 1; k < p.count; ++k) {
                AltNode* next = extend(node, &p.words[k]);
                if (!next) break;
                node = next;
            }
            place(node);
        }
        if (extended) continue;
        // The upper test is needed although readLine checks ends against right_end_: an entry of
        // no length at right_end_ is stretched to end one point later.
        if (e >= right_start_ && e <= right_end_) retrievePhrases(q);
        deleteNode(q);
    }
}

// Turns a finished chain into candidates. Silences are dropped, and the words are written back to
// front because nodes link only to their predecessors; index reaching exactly 0 confirms that the
// length and the nodes agree. A chain of silences alone has length 0 and is rejected, though it
// still counts towards ALT_CHAIN_LIMIT.
void AltMap::retrievePhrases(AltNode* q)
{
    ++phrases_tried;
    altWord* chain[ALT_PHRASE_WORDS];
    int n = q->length;
    deco_log(LOG_NBST, 3, "Chain %d: %d words, ending at %d\n", phrases_tried, n, q->word->end);
    if (n <= 0 || n > ALT_PHRASE_WORDS) {
        deco_log(LOG_NBST, 3, "Invalid index, probably caused by silence word.\n");
        return;
    }
    int index = n;
    for (AltNode* node = q; node; node = node->previous) {
        if (altmap_unit::isSilence(node->word)) continue;
        if (index == 0) {
            deco_log(LOG_NBST, 3, "Invalid index, probably caused by silence word.\n");
            return;
        }
        chain[--index] = node->word;
    }
    if (index != 0) {
        deco_log(LOG_NBST, 3, "Index not correct after copying words to temp buf.\n");
        return;
    }
    // Stores each stretch that starts by left_end_ and ends at right_start_ or later. With
    // left_end_ 20, right_start_ 50 and words a 10-15, b 15-30, c 30-52, d 52-60, these are a-d,
    // a-c, b-d and b-c. Both loops may stop at the first miss because times rise along a chain.
    for (int j = 0; j < n && chain[j]->start <= left_end_; ++j)
        for (int k = n - 1; k >= j && chain[k]->end >= right_start_; --k)
            storeCandidate(chain, j, k);
}

// Keeps one entry per word sequence, with its best total. alts_ind is the last used slot, -1 for
// none, and slots fill without gaps. The words are copied by value, but their texts stay in the
// pool.
void AltMap::storeCandidate(altWord* const* chain, int first, int last)
{
    long long total = 0;
    for (int i = first; i <= last; ++i)
        total += chain[i]->score;
    int score = altmap_unit::clampToInt(total);
    for (int s = 0; s <= alts_ind; ++s) {
        if (!altmap_unit::sameWords(alts_[s], chain, first, last)) continue;
        if (alts_[s].score < score) alts_[s].score = score;
        return;
    }
    int slot = -1;
    if (alts_ind < ALT_SLOTS - 1) {
        slot = alts_ind + 1;
    } else {
        // With all slots taken, the candidate overwrites the first slot in order that scores
        // lower, which need not be the lowest. An equal score replaces nothing.
        for (int s = 0; s < ALT_SLOTS; ++s) {
            if (alts_[s].score < score) {
                deco_log(LOG_NBST, 3, "This phrase has high score.\n");
                slot = s;
                break;
            }
        }
        if (slot < 0) return;
    }
    altphrase& a = alts_[slot];
    a.count = last - first + 1;
    a.score = score;
    for (int i = 0; i < a.count; ++i)
        a.words[i] = *chain[first + i];
    deco_log(LOG_NBST, 3, "Stored one phrase on alts[%d]\n", slot);
    if (slot > alts_ind) alts_ind = slot;
}

// Resets the state of one query and checks the window; false means that it is unusable. The left
// and right ranges may overlap, but left_start must lie before right_end. The point count is
// formed in long long and capped by ALT_WINDOW_MAX before marks_ is sized from it.
bool AltMap::prepare(int left_start, int left_end, int right_start, int right_end)
{
    left_start_ = left_start;
    left_end_ = left_end;
    right_start_ = right_start;
    right_end_ = right_end;
    clearSearch();
    std::memset(alts_, 0, sizeof alts_);
    alts_ind = -1;
    line_number = 0;
    node_number = 0;
    phrases_tried = 0;
    if (left_start >= right_end || left_end < left_start || right_end < right_start) return false;
    long long points = (long long)right_end - left_start + 1;
    if (points > ALT_WINDOW_MAX) return false;
    marks_.assign((size_t)points, 0);
    return true;
}

// Parses n words of a line into line_words_ (spellings in the line's
// scratch); for a phrase line also the times between them, from
// first_start, the last word ending at last_end.
bool AltMap::parseWords(const char* fields, int n, bool phrase, int* first_start, int last_end)
{
    altmap_unit::LineFields f(fields);
    line_words_.clear();
    if (n <= 0 || n > ALT_LINE_MAX) return false;
    int used = 0;
    int start = first_start ? *first_start : 0;
    for (int i = 0; i < n; ++i) {
        altWord w{};
        int length = 0;
        // Each field is at most the line's length: the scratch holds them all.
        if (!f.text(line_text_ + used, length)) return false;
        const char* spelling = line_text_ + used;
        // Counts the whole field, prefix bytes included, before stripFlag moves spelling forward,
        // so the next field cannot overwrite this one.
        used += length + 1;
        w.flag = stripFlag(spelling);
        w.text = spelling;
        // The second text is optional and is recognised only by its opening tilde; without one the
        // next field is the score and second stays null.
        if (f.nextIsTilde()) {
            if (!f.text(line_text_ + used, length)) return false;
            w.second = line_text_ + used;
            used += length + 1;
        }
        if (!f.number(w.score)) return false;
        if (phrase) {
            w.start = start;
            if (i == n - 1) {
                w.end = last_end;
            } else {
                int t = 0;
                if (!f.number(t)) return false;
                // A time of 0 or more ends this word and starts the next. A negative one marks a
                // gap: its absolute value is the end, and the next field is the following start.
                // With first_start 20 and last_end 50, "a 5 -30 34 b 7" gives a 20-30 and b 34-50.
                if (t >= 0) {
                    w.end = t;
                    start = t;
                } else {
                    // INT_MIN has no positive counterpart in int, so it cannot be negated.
                    if (t == INT_MIN) return false;
                    w.end = -t;
                    if (!f.number(start)) return false;
                }
            }
        }
        line_words_.push_back(w);
    }
    return true;
}

// The word's texts into the pool; false when the pool has no room.
bool AltMap::keepWord(altWord& w)
{
    w.text = pool_.copy(w.text, (int)std::strlen(w.text));
    if (!w.text) return false;
    if (w.second) {
        w.second = pool_.copy(w.second, (int)std::strlen(w.second));
        if (!w.second) return false;
    }
    return true;
}

// One line of the file; false when reading stops here.
bool AltMap::readLine(const char* line)
{
    altmap_unit::LineFields f(line);
    int first = 0, second = 0;
    // A missing or bad field counts as 0 and is not consumed, so the read after it tries the same
    // field.
    if (!f.number(first)) first = 0;
    if (!f.number(second)) second = 0;
    if (second < left_start_) return true;
    int n = 0;
    if (first != altmap_unit::kPhraseLine) {
        int start = first, end = second;
        // Ends the reading of the whole file, so word lines have to come in order of time: a later
        // line that fits the window would not be seen.
        if (start > right_start_ && end > right_end_) return false;
        if (start < left_start_ || end > right_end_) return true;
        if (end <= start) {
            if (start == INT_MAX) return true;
            // An entry that ended where it starts could follow itself in gluePhrase without moving
            // forward in time, so it gets a length of one point.
            end = start + 1;
        }
        if (!f.number(n) || n <= 0) return true;
        if (!parseWords(f.rest(), n, false, nullptr, 0)) {
            deco_log(LOG_NBST, 1, "Skipped the malformed line %d.\n", line_number);
            return true;
        }
        // The words of such a line are rivals for the same stretch of time, not a sequence. They
        // are copied into the pool because line_text_ is reused by the next line.
        for (altWord& w : line_words_) {
            w.start = start;
            w.end = end;
            if (!keepWord(w)) return true;
            tempWords.append(w);
        }
        deco_log(LOG_NBST, 2, "Read in %d words at line %d\n", n, line_number);
        return true;
    }
    int first_start = 0;
    if (!f.number(n) || n <= 0) return true;
    if (!f.number(first_start)) return true;
    if (first_start > right_end_) return true;
    if (!parseWords(f.rest(), n, true, &first_start, second)) {
        deco_log(LOG_NBST, 1, "Skipped the malformed line %d.\n", line_number);
        return true;
    }
    altphrase phrase;
    phrase.count = 0;
    phrase.score = 0;
    bool begun = false;
    for (altWord& w : line_words_) {
        // Marks before any test, so that speech outside the kept part of the phrase, or beyond its
        // word limit, is not taken for a silence.
        markTime(w.start, w.end);
        // Keeps the part of the phrase inside the window: words before the first one starting at
        // left_start_ or later are skipped, and the first word ending after right_end_ cuts off
        // the rest.
        if (w.end > right_end_) break;
        if (!begun && w.start >= left_start_) begun = true;
        if (!begun || phrase.count >= ALT_PHRASE_WORDS) continue;
        if (w.end <= w.start) {
            if (w.start == INT_MAX) continue;
            w.end = w.start + 1;
        }
        if (!keepWord(w)) return true;
        phrase.words[phrase.count++] = w;
    }
    if (phrase.count > 0) {
        tempPhrases.append(phrase);
        deco_log(LOG_NBST, 2, "Read in the phrase at line %d\n", line_number);
    }
    return true;
}

// Reads the file line by line: a line longer than ALT_LINE_MAX characters
// is skipped whole, with a warning.
void AltMap::readFile(std::FILE* file, const char* path)
{
    char line[ALT_LINE_MAX + 1];
    for (;;) {
        int length = 0;
        bool tooLong = false;
        bool broken = false;
        int c;
        while ((c = std::getc(file)) != EOF && c != '\n') {
            // A NUL would end the line early for the field reader, so the line is skipped instead
            // of being read in part.
            if (c == '\0') broken = true;
            if (length < ALT_LINE_MAX)
                line[length++] = (char)c;
            else
                tooLong = true;
        }
        // Only an empty remainder ends the loop here; a last line without a newline is still
        // processed, and the test after it stops the reading.
        if (c == EOF && length == 0 && !tooLong) break;
        ++line_number;
        if (length > 0 && line[length - 1] == '\r') --length;
        line[length] = '\0';
        if (tooLong) {
            deco_log(LOG_ENG, 1,
                     "%s: Warning! Line %d of '%s' is longer than %d characters: skipped.\n",
                     altmap_unit::kGetList, line_number, escape_log_controls(path).c_str(),
                     ALT_LINE_MAX);
        } else if (broken) {
            deco_log(LOG_NBST, 1, "Skipped the malformed line %d.\n", line_number);
        } else if (!readLine(line)) {
            break;
        }
        if (c == EOF) break;
        // Checked after a full line, so the total can pass the limit by what one line adds.
        if (tempWords.count + tempPhrases.count >= ALT_HYPOTHESES_MAX) {
            deco_log(LOG_ENG, 1,
                     "%s: Warning! '%s' holds more than %d hypotheses: read up to line %d.\n",
                     altmap_unit::kGetList, escape_log_controls(path).c_str(), ALT_HYPOTHESES_MAX,
                     line_number);
            break;
        }
    }
    deco_log(LOG_NBST, 1, "finished reading alt_file.\n");
}

// The flag entry of the first lexeme of a recognised word, looked up in the
// vocabularies of that name the utterance's application sees; 0 when no
// such vocabulary holds the word or its first lexeme has no flag entry.
int AltMap::lexemeFlag(const char* vocab, const char* word)
{
    DC_Vocab* found = nullptr;
    int index = Vocab_List.FindWord(vocab, DC_Clients::AppId(deco_parms.session_id), word, found);
    if (index <= 0 || !found) return 0;
    int lexeme = found->First_Lexeme(index);
    // flagged_total bounds the index into lexeme_flags, and the table may be null, so both are
    // checked before the read.
    if (lexeme <= 0 || lexeme >= found->flagged_total || !found->lexeme_flags) return 0;
    return found->lexeme_flags[lexeme];
}

// Stores the text pointers, not copies: spelling and text must stay valid as long as the result is
// in use, which pool texts do until the next query.
bool AltMap::addResultWord(int tag, int value, int score, const char* spelling, const char* text)
{
    if (result_words_ >= ALT_RESULT_WORDS) return false;
    _SM_WORD& w = words_[result_words_++];
    w.tag = tag;
    w.value = value;
    w.score = (int16_t)score;
    w.spelling_size = 0;
    w.spelling = spelling;
    w.text_size = 0;
    w.reserved = 0;
    w.text = text;
    return true;
}

// Phrase 0 holds the recognised words taken from the tags, and the alternatives follow. Phrase k
// covers words indices_[k] up to but not including indices_[k + 1]: two recognised words and one
// alternative of three give the indices 0, 2, 5. Without tags phrase 0 is empty but still present.
void AltMap::buildResult(TagMap* tag_map, int tag_count, const int* tags)
{
    result_words_ = 0;
    result_phrases_ = 0;
    indices_[0] = 0;
    for (int i = 0; tag_map && tags && i < tag_count && result_words_ < ALT_PHRASE_WORDS; ++i) {
        // The low 16 bits are the number used for the lookups; the result word keeps the whole
        // tag.
        int number = tags[i] & 0xFFFF;
        const char* spelling = nullptr;
        const char* vocab = nullptr;
        if (tag_map->Get_Spelling(number, spelling) != 0 || !spelling) continue;
        if (tag_map->Get_Vocab(number, vocab) != 0 || !vocab) continue;
        const char* sounds = nullptr;
        if (tag_map->Get_SoundsLike(number, sounds) != 0) sounds = nullptr;
        altmap_unit::Pieces pieces(spelling);
        altmap_unit::Pieces soundPieces(sounds);
        bool soundsLeft = sounds && *sounds;
        const char* piece;
        int length;
        while (result_words_ < ALT_PHRASE_WORDS && pieces.next(piece, length)) {
            const char* word = pool_.copy(piece, length);
            if (!word) break;
            const char* like = word;
            const char* soundPiece;
            int soundLength;
            // Sounds-like pieces are paired with spelling pieces by position. Once they run out,
            // or if copying one fails, the word itself stands in.
            if (soundsLeft && soundPieces.next(soundPiece, soundLength)) {
                like = pool_.copy(soundPiece, soundLength);
                if (!like) like = word;
            } else {
                soundsLeft = false;
            }
            int value = lexemeFlag(vocab, word);
            addResultWord(tags[i], value, 0, word, like);
        }
    }
    result_phrases_ = 1;
    indices_[1] = result_words_;
    int phrase0 = result_words_;
    int firstTag = tags && tag_count > 0 ? tags[0] : 0;
    // Phrase 0 takes one of the ALT_SLOTS places, so with all slots filled and none equal to it
    // the last slot is left out. Because search sorts full slots, that is the one with the lowest
    // score.
    for (int s = 0; s <= alts_ind && result_phrases_ < ALT_SLOTS; ++s) {
        const altphrase& a = alts_[s];
        if (a.count <= 0) continue;
        bool same = a.count == phrase0;
        for (int i = 0; same && i < a.count; ++i)
            same = std::strcmp(a.words[i].text, words_[i].spelling) == 0;
        // An alternative equal to the recognised phrase is not listed twice; it only supplies the
        // word scores, which were set to 0 above.
        if (same) {
            for (int i = 0; i < a.count; ++i)
                words_[i].score = (int16_t)a.words[i].score;
            continue;
        }
        for (int i = 0; i < a.count; ++i)
            addResultWord(firstTag, a.words[i].flag, a.words[i].score, a.words[i].text,
                          a.words[i].second);
        ++result_phrases_;
        indices_[result_phrases_] = result_words_;
    }
}

void AltMap::logPrint()
{
    deco_log(LOG_NBST, 1,
             "AltMap: lines %d, nodes %d, phrases tried %d, alternatives %d, query %d\n",
             line_number, node_number, phrases_tried, alts_ind + 1, query_number);
}

// Alternatives in slot order; when all slots are filled, highest total
// score first (slots of equal score keep their order).
void AltMap::sortSlots()
{
    // Runs over all slots, so it is meant for a full table: unused slots hold score 0 from prepare
    // and would move ahead of alternatives with negative totals.
    for (int i = 1; i < ALT_SLOTS; ++i) {
        altphrase moved = alts_[i];
        int j = i;
        while (j > 0 && alts_[j - 1].score < moved.score) {
            alts_[j] = alts_[j - 1];
            --j;
        }
        alts_[j] = moved;
    }
}

// Returns 0, or -1 with the outputs zero or null. On success the indices and words point into
// buffers this object owns and reuses, so the caller must not free them and has to finish with
// them before the next call. Each output pointer may be null.
int AltMap::Get_List(const char* path, int left_start, int left_end, int right_start, int right_end,
                     TagMap* tag_map, int tag_count, const int* tags, int* phrase_count,
                     int** indices, int* word_count, _SM_WORD** words)
{
    Corvane::Sequence(Corvane::Trace, 1, "AltMap Get_List", 0);
    if (phrase_count) *phrase_count = 0;
    if (indices) *indices = nullptr;
    if (word_count) *word_count = 0;
    if (words) *words = nullptr;
    const char* logId = SessionLog::getLogId(sessionState);
    // Allocated on first use and kept for later queries. If only one of the two succeeds, it is
    // kept as well and a later call tries the other again.
    if (!words_) words_ = new (std::nothrow) _SM_WORD[ALT_RESULT_WORDS];
    if (!indices_) indices_ = new (std::nothrow) int[ALT_RESULT_INDICES];
    const char* missing = !words_ ? "alternate_words" : !indices_ ? "phrase_indices" : nullptr;
    if (missing) {
        LoggerP->Message(1, altmap_unit::kMsgStorage, LOG_ARG_TEXT, logId, LOG_ARG_TEXT,
                         altmap_unit::kGetList, LOG_ARG_TEXT, missing, 0);
        deco_log(LOG_ENG, 1, "%s: Error! Failed to allocate storage for %s\n",
                 altmap_unit::kGetList, missing);
        LoggerP->Flush();
        return -1;
    }
    ++query_number;
    // From here on the texts of the previous result are overwritten; on every 256th query the
    // extra chunks are freed too.
    pool_.restart(query_number % altmap_unit::kPoolReleaseEvery == 0);
    tempPhrases.count = 0;
    tempWords.count = 0;
    deco_log(LOG_NBST, 1, "AltMap: get alt_list from %s\n", escape_log_controls(path).c_str());
    if (!prepare(left_start, left_end, right_start, right_end)) {
        LoggerP->Message(2, altmap_unit::kMsgWindow, LOG_ARG_TEXT, logId, LOG_ARG_TEXT,
                         altmap_unit::kGetList, 0);
        deco_log(LOG_ENG, 1,
                 "%s: Error! Invalid time boundary specified: left_st %d, left_et %d, "
                 "right_st %d, right_et %d\n",
                 altmap_unit::kGetList, left_start, left_end, right_start, right_end);
        LoggerP->Flush();
        return -1;
    }
    std::FILE* file = path ? fopen_regular_file(path) : nullptr;
    if (!file) {
        LoggerP->Message(4, kMsgOpen, LOG_ARG_TEXT, logId, LOG_ARG_TEXT, altmap_unit::kGetList,
                         LOG_ARG_TEXT, escape_log_controls(path).c_str(), 0);
        deco_log(LOG_ENG, 1, "%s: Error! Failed to open alternate list file %s\n",
                 altmap_unit::kGetList, escape_log_controls(path).c_str());
        LoggerP->Flush();
        marks_.clear();
        return -1;
    }
    try {
        readFile(file, path);
        std::fclose(file);
        // Cleared so that the handler below does not close the file a second time if a later step
        // runs out of memory.
        file = nullptr;
        // Has to follow the reading of the whole file, which sets the marks, and come before
        // search, which orders the silences along with the other phrases.
        setSilenceWord();
        marks_.clear();
        search();
    } catch (const std::bad_alloc&) {
        if (file) std::fclose(file);
        clearSearch();
        LoggerP->Message(1, altmap_unit::kMsgStorage, LOG_ARG_TEXT, logId, LOG_ARG_TEXT,
                         altmap_unit::kGetList, LOG_ARG_TEXT, "strings", 0);
        deco_log(LOG_ENG, 1, "%s: Error! Failed to allocate storage for strings\n",
                 altmap_unit::kGetList);
        LoggerP->Flush();
        return -1;
    }
    buildResult(tag_map, tag_count, tags);
    logPrint();
    if (phrase_count) *phrase_count = result_phrases_;
    if (indices) *indices = indices_;
    if (word_count) *word_count = result_words_;
    if (words) *words = words_;
    return 0;
}

// Glues phrases alone, raises what they found above anything glued with
// single words, then glues with words too while slots are free.
void AltMap::search()
{
    // The orders hold indices into tempWords and tempPhrases, so they are built once both lists
    // are complete.
    orderByStart();
    setEndNodeStack(1);
    gluePhrase(1);
    clearSearch();
    // The second pass starts from phrases as well and finds these chains again; storeCandidate
    // recognises them by spelling and keeps the raised score.
    for (int s = 0; s <= alts_ind; ++s)
        alts_[s].score =
            altmap_unit::clampToInt((long long)alts_[s].score + altmap_unit::kPhraseBonus);
    // phrases_tried and node_number are not reset between the passes, so both share the limits: if
    // the first pass used up ALT_CHAIN_LIMIT, gluePhrase returns at once here.
    if (alts_ind < ALT_SLOTS - 1) {
        deco_log(LOG_NBST, 1, "Use individual words to glue up phrase.\n");
        setEndNodeStack(0);
        gluePhrase(0);
        clearSearch();
    }
    if (alts_ind == ALT_SLOTS - 1) sortSlots();
    listSlots();
}

// The alternatives found, a line each: its words with their scores, and
// its total score.
void AltMap::listSlots()
{
    // Leaves before building any text when these lines would not be logged.
    if (!LoggerP->IsOn(LOG_NBST, 1)) return;
    std::string line;
    for (int s = 0; s <= alts_ind; ++s) {
        const altphrase& a = alts_[s];
        char number[32];
        line.clear();
        for (int i = 0; i < a.count; ++i) {
            line += ' ';
            line += a.words[i].text;
            std::snprintf(number, sizeof(number), "(%d)", a.words[i].score);
            line += number;
        }
        deco_log(LOG_NBST, 1, "    Alts[%d], size %d:%s, score %d\n", s, a.count, line.c_str(),
                 a.score);
    }
}
