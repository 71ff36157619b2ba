// Word lists: entries, map, text arena, search, adds and the saving of
// added spellings.
#include "wordlst.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "krypt.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "session_log.h"

namespace {

// Keeps numbered lists of spellings, loaded from a NUL-separated file or buffer or built up word
// by word, and finds words in them by text. A word's number is its index among the entries and
// stays the same when words are added; sorted order lives in a separate map from position to word
// number. One of the Initialize overloads must succeed before other calls do anything useful. Find
// leaves its result in the caller's iterator, and Add uses that position to insert into the map.
// Added text is copied into the arena, and lists tied to a file write new spellings back at once
// in Add or, when a map file is named, on destruction.
const char kMsgOpen[] = "DRQAE0004W: %s %s: Failed to open file '%s'.";
const char kMsgWrite[] = "DRQAE0019W: %s %s: Failed to write file '%s'.";
const char kMsgRead[] = "DRQAE0088W: %s %s: Failed to read file '%s'.";
const char kMsgLastByte[] = "DRQAE0144W: %s %s: Invalid last character in spellings buffer.";
const char kMsgMapSize[] =
    "DRQAE0145W: %s %s: Map buffer contains %d bytes but expected %d (4 * number of words).";
const char kMsgMapFile[] =
    "DRQAE0146W: %s %s: Specifying a map file is valid only when creating new files.";
const char kMsgUnordered[] =
    "DRQAE0147W: %s %s: Failed unordered add without a map of '%s' to '%s'.";

const char kInitBuffer[] = "Word_List::Initialize(2)";
const char kInitFile[] = "Word_List::Initialize(3)";
const char kAdd[] = "Word_List::Add";
const char kDestructor[] = "Word_List::~Word_List";

// Static text for entries that have no bytes in a buffer or arena, so their pointers stay valid
// for as long as the list lives.
const char kEmpty[] = "";
// Growth step of the arrays, and the spare room reserved up front for growable lists.
const int kStep = 512;
const int kStackSize = 64;  // ranges pending in Qsortd: enough for any int count

bool engOn(int level) { return LoggerP->IsOn(LOG_ENG, level); }

}  // namespace

// --- sort --------------------------------------------------------------------

template <typename T>
void Qinsert(const Word_ListOrder& order, T* a, int lo, int hi)
{
    for (int i = hi - 1; i >= lo; --i) {
        T v = a[i];
        int j = i;
        while (j < hi && order(a[j + 1], v) < 0) {
            a[j] = a[j + 1];
            ++j;
        }
        a[j] = v;
    }
}

template <typename T>
int Qpart(const Word_ListOrder& order, T* a, int lo, int hi)
{
    // Median of three: the middle element, and those at lo + 1 and hi.  The
    // pivot waits at lo; the smaller of the other two guards the low end,
    // the larger the high end.
    int mid = lo + (hi - lo) / 2;
    // Moving the middle element to lo first means input that is already sorted still splits near
    // the middle. Afterwards a[lo + 1] <= a[lo] <= a[hi], with the median at lo as the pivot.
    T t = a[mid];
    a[mid] = a[lo];
    a[lo] = t;
    if (order(a[lo + 1], a[hi]) > 0) {
        t = a[lo + 1];
        a[lo + 1] = a[hi];
        a[hi] = t;
    }
    if (order(a[lo], a[lo + 1]) < 0) {
        t = a[lo];
        a[lo] = a[lo + 1];
        a[lo + 1] = t;
    } else if (order(a[lo], a[hi]) > 0) {
        t = a[lo];
        a[lo] = a[hi];
        a[hi] = t;
    }
    T pivot = a[lo];
    // The scans step before they compare, so they begin at lo + 2 and hi - 1. They need no bounds
    // checks because the guards at lo + 1 and hi stop them. This relies on a range long enough for
    // the sampled places to differ, which Qsortd ensures by sending only ranges of ten or more
    // elements here.
    int i = lo + 1;
    int j = hi;
    for (;;) {
        // Both scans stop on elements equal to the pivot, so a run of equal spellings is divided
        // between the two sides instead of falling into one.
        do
            ++i;
        while (order(a[i], pivot) < 0);
        do
            --j;
        while (order(a[j], pivot) > 0);
        if (i >= j) break;
        t = a[i];
        a[i] = a[j];
        a[j] = t;
    }
    // Once the scans have crossed, a[j] is not larger than the pivot, so it may go to the low end.
    // The pivot lands at j, its final place, and the caller leaves j out of both parts.
    a[lo] = a[j];
    a[j] = pivot;
    return j;
}

template <typename T>
void Qsortd(const Word_ListOrder& order, int n, T* a)
{
    // The larger part waits on the stack while the smaller goes on, so the
    // stack never holds more than log2(n) ranges.
    int stack[kStackSize][2];
    int top = 0;
    if (n < 2) return;
    stack[top][0] = 0;
    stack[top][1] = n - 1;
    ++top;
    while (top > 0) {
        --top;
        int lo = stack[top][0];
        int hi = stack[top][1];
        while (lo < hi) {
            // Ranges of up to nine elements go to the insertion sort, which finishes them, so the
            // next pending range is taken from the stack.
            if (hi - lo < 9) {
                Qinsert(order, a, lo, hi);
                break;
            }
            int p = Qpart(order, a, lo, hi);
            if (p - lo > hi - p) {
                stack[top][0] = lo;
                stack[top][1] = p - 1;
                lo = p + 1;
            } else {
                stack[top][0] = p + 1;
                stack[top][1] = hi;
                hi = p - 1;
            }
            ++top;
        }
    }
}

// The template bodies are visible only here, so these instantiations provide the int versions
// other translation units can link to. Another element type needs its own lines.
template void Qsortd<int>(const Word_ListOrder&, int, int*);
template int Qpart<int>(const Word_ListOrder&, int*, int, int);
template void Qinsert<int>(const Word_ListOrder&, int*, int, int);

// --- text arena ------------------------------------------------------------

void _Word_List::Arena::start(long long firstBlock)
{
    // Drops the earlier blocks, so text handed out before a restart becomes invalid. The first
    // block's size is remembered because copy derives the size of later blocks from it.
    release();
    if (firstBlock < 0) firstBlock = 0;
    if (firstBlock > INT_MAX) firstBlock = INT_MAX;
    first_ = (size_t)firstBlock;
    if (first_ > 0) {
        blocks_.emplace_back(new char[first_]);
        next_ = blocks_.back().get();
        left_ = first_;
    }
    // Set even when no block was allocated: an arena started with size 0 gets its first block from
    // the first copy.
    started_ = true;
}

void _Word_List::Arena::release()
{
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
    first_ = 0;
    started_ = false;
}

// Stores length bytes plus a NUL and returns their address, which stays valid until release,
// because blocks are added and not resized or moved.
const char* _Word_List::Arena::copy(const char* text, size_t length)
{
    size_t need = length + 1;
    if (need > left_) {
        // A new block leaves room for more words of similar length, and the rest of the old block
        // goes unused. With first_ = 4096 and a 5-character word this gives 80 + 2048 + 216 = 2344
        // bytes, already a multiple of 8. The check below covers texts for which the formula would
        // fall short.
        size_t size = (16 * length + first_ / 2 + 216) & ~(size_t)7;
        if (size < need) size = need;
        blocks_.emplace_back(new char[size]);
        next_ = blocks_.back().get();
        left_ = size;
    }
    char* out = next_;
    std::memcpy(out, text, length);
    out[length] = '\0';
    next_ += need;
    left_ -= need;
    return out;
}

// --- list ------------------------------------------------------------------

_Word_List::_Word_List(const char* name, SessionLog* session) : session_(session)
{
    // A null name gives an empty one, and a longer name is cut to fit name_ with its NUL.
    size_t n = name ? strnlen(name, sizeof(name_) - 1) : 0;
    if (n > 0) std::memcpy(name_, name, n);
    name_[n] = '\0';
}

// Writes out only what is still missing from the file. Without a map file, Add has normally
// appended each word already and raised fileWords_, so nothing remains; with one, the new words
// and the map are written here.
_Word_List::~_Word_List()
{
    if ((options_ & WL_FILE) && initialised() && !spellingsFile_.empty() && words() > fileWords_)
        saveAdded();
}

Word_ListOrder _Word_List::order() const
{
    return {entries_.items, offsets_, base_, session_, compare_};
}

// Rebuilds the map from scratch: it starts as the identity, and only positions from start() on are
// sorted. Positions below start() therefore keep their own word numbers. Word numbers themselves
// do not change, so numbers held by callers stay valid.
void _Word_List::sortMap()
{
    int n = words();
    map_.release(kStep);
    map_.reserve(n + ((options_ & WL_GROWABLE) ? kStep : 0));
    for (int i = 0; i < n; ++i)
        map_.items[i] = i;
    map_.count = n;
    hasMap_ = 1;
    int from = start() < n ? start() : n;
    Qsortd(order(), n - from, map_.items + from);
}

// Sends a message that begins with the session's log id and the routine name. Pass a file only
// with a text that has a third %s, and null with a text that has just two; the final 0 ends the
// argument list.
void _Word_List::message(int number, const char* text, const char* routine, const char* file)
{
    if (file)
        LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(session_), LOG_ARG_TEXT,
                         routine, LOG_ARG_TEXT, LoggerP->filename_to_utf8(file), 0);
    else
        LoggerP->Message(number, text, LOG_ARG_TEXT, SessionLog::getLogId(session_), LOG_ARG_TEXT,
                         routine, 0);
}

// Prepares an empty list with room for n words and the given bytes of text. Returns 0, or -1 if
// the list is already initialised and is not an arena list being restarted with WL_RESTART.
int _Word_List::Initialize(int n, int bytes, int flags)
{
    if (arena_.exists() && (flags & WL_RESTART)) {
        arena_.release();
        cursor_ = -1;
        hasMap_ = 0;
        map_.release(kStep);
        // Forgetting the files matters on a restart: otherwise words added to the new list would
        // be appended to the old list's spellings file.
        fileWords_ = 0;
        spellingsFile_.clear();
        mapFile_.clear();
    } else if (initialised()) {
        return -1;
    }
    bool growable = (flags & WL_GROWABLE) != 0;
    long long capacity = (long long)(n > 0 ? n : 0) + (growable ? kStep : 0);
    entries_.release(kStep);
    offsets_ = nullptr;
    offsetCount_ = 0;
    base_ = nullptr;
    entries_.reserve(capacity);
    if (flags & WL_SORTED) {
        map_.release(kStep);
        map_.reserve(capacity);
        hasMap_ = 1;
    }
    long long size = bytes > 0 ? bytes : 0;
    // A growable list gets a quarter more plus 512 bytes, so 1000 bytes asked for become 1762.
    arena_.start(growable ? size + size / 4 + 512 : size);
    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    // WL_FILE is dropped because this list has no file to save to, and clearing the top bit keeps
    // options_ non-negative.
    options_ = flags & ~WL_FILE & 0x7fffffff;
    return 0;
}

// Loads a file of NUL-terminated spellings and returns the number of entries, -1 if the list is
// already initialised, or -2 for a missing name or a file problem. A growable list may name a file
// that does not exist yet: it starts empty, and Add or the destructor creates the file.
int _Word_List::Initialize(const char* spellingsFile, int flags, const char* mapFile)
{
    if (initialised()) return -1;
    if (!spellingsFile) return -2;
    long long size = 0;
    FILE* file = std::fopen(spellingsFile, "rb");
    if (file) {
        // A map file goes only with a new spellings file, so an existing one refuses the call
        // before anything is loaded.
        if (mapFile) {
            std::fclose(file);
            message(87, kMsgMapFile, kInitFile, nullptr);
            return -2;
        }
        struct stat status;
        size = fstat(fileno(file), &status) == 0 ? (long long)status.st_size : -1;
        size_t got = 0;
        // The upper limit leaves room for the extra NUL and keeps sizes within int. The comparison
        // below also treats a short read as a failure, so a partly read list is not used.
        if (size >= 0 && size < INT_MAX) {
            fileBuffer_.reset(new char[(size_t)size + 1]);
            got = std::fread(fileBuffer_.get(), 1, (size_t)size, file);
        }
        std::fclose(file);
        if (size < 0 || size >= INT_MAX || (long long)got != size) {
            fileBuffer_.reset();
            message(53, kMsgRead, kInitFile, spellingsFile);
            return -2;
        }
        fileBuffer_[size] = '\0';
    } else if (!(flags & WL_GROWABLE)) {
        message(4, kMsgOpen, kInitFile, spellingsFile);
        return -2;
    }

    const char* text = fileBuffer_.get();
    long long spellings = 0;
    // Each NUL closes one spelling: the bytes cat, NUL, dog, NUL give two, starting at offsets 0
    // and 4. Bytes after the last NUL are not counted, and the loop that fills the entries skips
    // them in the same way.
    for (long long i = 0; i < size; ++i)
        if (text[i] == '\0') ++spellings;
    // Both flags are needed to put an empty spelling in as word 0, which moves the first spelling
    // of the file to word 1.
    bool unknown = (flags & (WL_ENTRY0 | WL_UNKNOWN)) == (WL_ENTRY0 | WL_UNKNOWN);
    long long count = spellings + (unknown ? 1 : 0);
    bool growable = (flags & WL_GROWABLE) != 0;
    if (growable) arena_.start(4096);
    entries_.release(kStep);
    entries_.reserve(count + (growable ? kStep : 0));
    if (unknown) entries_.items[entries_.count++] = kEmpty;
    for (long long i = 0, begin = 0; i < size; ++i) {
        if (text[i] != '\0') continue;
        // Entries point straight into fileBuffer_, so that buffer has to live as long as they do.
        entries_.items[entries_.count++] = text + begin;
        begin = i + 1;
    }

    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    options_ = flags & 0x7fffffff;
    // Only growable lists get a map here. A sorted list of fixed size is searched in file order,
    // so its file must already be sorted by the comparison chosen above.
    if ((flags & WL_SORTED) && growable) sortMap();
    if (flags & WL_FILE) {
        spellingsFile_ = spellingsFile;
        // The empty word 0 counts as already in the file, so later saves start after it and do not
        // write it out. A load with the same flags adds it again.
        fileWords_ = entries_.count;
        if (mapFile) mapFile_ = mapFile;
    }
    return entries_.count;
}

// Builds the list over spellings already in memory, optionally with word offsets and a ready-made
// map. Returns the word count, -1 if already initialised, -2 for a null buffer, -3 for WL_FILE, -4
// for a bad last byte, and -5 for offsets, a count or a map that do not fit. An unscrambled
// buffer, the offsets, a 32-bit map and the extra text are used in place, so the caller must keep
// them alive.
int _Word_List::Initialize(int nbytes, const char* buffer, int flags, int count, const int* offsets,
                           int mapBytes, const int* map, const char* extra)
{
    if (initialised()) return -1;
    if (!buffer) return -2;
    if (flags & WL_FILE) return -3;
    long long size = nbytes > 0 ? nbytes : 0;

    // A scrambled buffer is unscrambled into a copy of the list's own: the
    // caller's buffer is often a member of a read-only mapped file.
    std::unique_ptr<char[]> copy;
    if (size > 0) {
        // The last byte tells the two forms apart: 0 is plain text, 1 marks a scrambled buffer. In
        // both cases the buffer used from here on ends in NUL, which keeps string reads from any
        // valid offset inside it.
        unsigned char last = (unsigned char)buffer[size - 1];
        if (last == 1) {
            copy.reset(new char[(size_t)size]);
            std::memcpy(copy.get(), buffer, (size_t)size);
            // The seed has to be set before kryptoff, which takes none itself. The marker byte is
            // left out of the unscrambling and then replaced by the NUL that ends the last
            // spelling.
            krypt(KRYPT_SPELLINGS_SEED);
            kryptoff(reinterpret_cast<unsigned char*>(copy.get()), (int)size - 1);
            copy[size - 1] = '\0';
            buffer = copy.get();
        } else if (last != 0) {
            message(85, kMsgLastByte, kInitBuffer, nullptr);
            return -4;
        }
    }

    long long total = 0;
    bool unknown = (flags & (WL_ENTRY0 | WL_UNKNOWN)) == (WL_ENTRY0 | WL_UNKNOWN);
    if (offsets) {
        // With offsets the word count is exactly count: neither the empty word 0 nor the extra
        // word is added.
        total = count > 0 ? count : 0;
        for (long long i = 0; i < total; ++i) {
            if (offsets[i] < 0 || offsets[i] >= size) {
                if (engOn(1))
                    LoggerP->LogAs(LOG_ENG,
                                   "    Word_List(%s) offset %d of word %lld lies outside the "
                                   "%lld-byte buffer.\n",
                                   name_, offsets[i], i, size);
                return -5;
            }
        }
    } else {
        long long spellings = 0;
        for (long long i = 0; i < size; ++i)
            if (buffer[i] == '\0') ++spellings;
        if (count > spellings) {
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG,
                               "    Word_List(%s) count %d exceeds the %lld spellings of the "
                               "buffer.\n",
                               name_, count, spellings);
            return -5;
        }
        // A count of zero or less takes every spelling in the buffer, while a smaller positive
        // count takes just the first ones. For 3 spellings with both the empty word 0 and the
        // extra word, total is 5.
        if (count <= 0) count = (int)spellings;
        total = count + (unknown ? 1 : 0) + ((flags & WL_EXTRA) ? 1 : 0);
    }

    // The map: 16-bit entries are widened into a map of the list's own,
    // 32-bit ones are used in place.
    bool widen = false;
    if (map) {
        // The map's byte size decides its entry width: for 5 words, 10 bytes means 16-bit entries
        // and 20 bytes means 32-bit ones.
        if ((long long)mapBytes == 2 * total) {
            widen = true;
        } else if ((long long)mapBytes != 4 * total) {
            // Capped because the message takes the expected size as an int.
            int expected = 4 * total > INT_MAX ? INT_MAX : (int)(4 * total);
            LoggerP->Message(86, kMsgMapSize, LOG_ARG_TEXT, SessionLog::getLogId(session_),
                             LOG_ARG_TEXT, kInitBuffer, LOG_ARG_INT, mapBytes, LOG_ARG_INT,
                             expected, 0);
            return -5;
        }
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(map);
        for (long long p = 0; p < total; ++p) {
            long long index;
            if (widen) {
                unsigned short v;
                std::memcpy(&v, bytes + 2 * p, 2);
                index = v;
            } else {
                int v;
                std::memcpy(&v, bytes + 4 * p, 4);
                index = v;
            }
            // Map entries are used as word numbers without further checks later, so each must lie
            // below total.
            if (index < 0 || index >= total) {
                if (engOn(1))
                    LoggerP->LogAs(LOG_ENG,
                                   "    Word_List(%s) map entry %lld at %lld is not below the "
                                   "word count %lld.\n",
                                   name_, index, p, total);
                return -5;
            }
        }
    }

    // Commit.
    fileBuffer_ = std::move(copy);
    entries_.release(kStep);
    if (offsets) {
        offsets_ = offsets;
        offsetCount_ = (int)total;
        base_ = buffer;
    } else {
        // A growable buffer list takes added spellings like a growable file
        // list: an arena and room for more words.
        bool growable = (flags & WL_GROWABLE) != 0;
        if (growable) arena_.start(4096);
        entries_.reserve(total + (growable ? kStep : 0));
        if (unknown) entries_.items[entries_.count++] = kEmpty;
        const char* p = buffer;
        for (int i = 0; i < count; ++i) {
            entries_.items[entries_.count++] = p;
            p += std::strlen(p) + 1;
        }
        if (flags & WL_EXTRA) entries_.items[entries_.count++] = extra ? extra : kEmpty;
    }
    if (map) {
        if (widen) {
            map_.release(kStep);
            map_.reserve(total);
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(map);
            for (long long p = 0; p < total; ++p) {
                unsigned short v;
                std::memcpy(&v, bytes + 2 * p, 2);
                map_.items[p] = v;
            }
            map_.count = (int)total;
        } else {
            map_.adopt(map, (int)total);
        }
        hasMap_ = 1;
        // A list with a map is searched by bisection, whether or not the caller asked for a sorted
        // list.
        flags |= WL_SORTED;
    }
    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    options_ = flags & 0x7fffffff;

    int n = words();
    if ((flags & WL_CHECK_ORDER) && n > 1) {
        // Compares neighbours in map order and sorts the whole map at the first pair out of order;
        // equal neighbours are accepted. The word number is taken beforehand, so the log names the
        // word that was found out of place.
        for (int p = start() + 1; p < n; ++p) {
            int word = wordAt(p);
            if (compare_(spelling(wordAt(p - 1)), spelling(word)) <= 0) continue;
            sortMap();
            options_ |= WL_SORTED;
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG,
                               ">> WARNING - Re-sorted old pool as %d-th word '%s' at %d is out "
                               "of order\n",
                               p, spelling(word), word);
            break;
        }
    }
    return n;
}

const char* _Word_List::Get(int i) const
{
    if (!initialised() || i < 0 || i >= words()) return nullptr;
    return spelling(i);
}

// Returns the number of the first word that matches text, or -1. A null text continues with the
// next match for the same key. The iterator keeps the caller's pointer as its key, so that text
// must stay valid for as long as the search goes on.
int _Word_List::Find(Word_ListIterator& it, const char* text)
{
    if (!initialised()) return -1;
    int n = words();
    if (!text) {
        // Continuation.
        if (it.ended) {
            if (it.first < 0) return -1;
            it.ended = 0;
            it.position = it.first - 1;
        }
        ++it.position;
        if (it.key && it.position >= 0 && it.position < n) {
            int word = wordAt(it.position);
            if (compare_(it.key, spelling(word)) == 0) return word;
        }
        it.ended = 1;
        return -1;
    }

    it.key = text;
    it.ended = 0;
    if (options_ & WL_SORTED) {
        int low = start();
        // The extra word sits last, outside the sorted range, so the bisection leaves it out.
        int high = n - 1 - ((options_ & WL_EXTRA) ? 1 : 0);
        while (low <= high) {
            int probe = low + (high - low) / 2;
            it.position = probe;
            int c = compare_(text, spelling(wordAt(probe)));
            if (c < 0) {
                high = probe - 1;
            } else if (c > 0) {
                low = probe + 1;
            } else {
                // Bisection may land anywhere in a run of equal spellings; stepping back to its
                // start lets continuations visit the whole run.
                while (probe > 0 && compare_(text, spelling(wordAt(probe - 1))) == 0)
                    --probe;
                it.position = it.first = probe;
                return wordAt(probe);
            }
        }
        // On a miss this is the place where the text belongs, which Add uses. Looking for bee
        // among ant, cat, dog probes cat, then ant, and ends with high = 0, so position is 1,
        // between ant and cat.
        it.position = high + 1;
    } else {
        for (int i = start(); i < n; ++i) {
            if (compare_(text, spelling(i)) == 0) {
                it.first = it.position = i;
                return i;
            }
        }
    }
    // Word 0 may lie outside the range searched above, so it is tried last. In a sorted list
    // position still holds the insertion point.
    if ((options_ & WL_ENTRY0) && n > 0 && compare_(text, spelling(0)) == 0) {
        it.first = 0;
        return 0;
    }
    it.ended = 1;
    it.first = -1;
    return -1;
}

// Adds a word and returns its number, which is the old word count, or -1. Duplicates are accepted.
// With a null text the new word shares the spelling the iterator stands on and takes no arena
// space.
int _Word_List::Add(Word_ListIterator& it, const char* text)
{
    if (!initialised() || !(options_ & WL_GROWABLE) || !arena_.exists() || offsets_) return -1;
    int n = words();
    bool sorted = (options_ & WL_SORTED) != 0;
    const char* shared = nullptr;
    if (!text) {
        // A continuation that ran out stands one past the last match, so one step back gives the
        // spelling to share.
        int position = it.ended ? it.position - 1 : it.position;
        if (position < 0 || position >= n) return -1;
        shared = spelling(wordAt(position));
    }
    if (sorted) {
        // An iterator whose key already equals text is not searched again, so Find followed by Add
        // costs one search. Its position must therefore still be current for this list.
        if (text && (!it.key || compare_(it.key, text) != 0)) Find(it, text);
        if (it.position < 0 || it.position > n) return -1;
        // Without a map the entries themselves are the sorted order, so a word can only go at the
        // end.
        if (!hasMap_ && it.position < n) {
            LoggerP->Message(88, kMsgUnordered, LOG_ARG_TEXT, SessionLog::getLogId(session_),
                             LOG_ARG_TEXT, kAdd, LOG_ARG_TEXT,
                             LoggerP->text_to_utf8(text ? text : shared), LOG_ARG_TEXT, name_, 0);
            return -1;
        }
    }
    const char* spelled = text ? arena_.copy(text, std::strlen(text)) : shared;
    if (sorted && hasMap_) map_.insert(it.position, n);
    // In a sorted list this keeps the iterator useful after a miss: it is still marked ended, so a
    // following Add with null text steps back onto the word just inserted.
    ++it.position;
    entries_.append(spelled);

    if (!spellingsFile_.empty() && mapFile_.empty()) {
        // Appending is right only if the earlier words are all in the file, so that file order
        // equals word order. If fileWords_ is 10 and writing word 10 fails, it stays 10; the next
        // Add sees n = 11, reports the problem and leaves the words to the destructor.
        if (n == fileWords_) {
            if (FILE* file = std::fopen(spellingsFile_.c_str(), "ab")) {
                size_t length = std::strlen(spelled) + 1;
                if (std::fwrite(spelled, 1, length, file) == length) ++fileWords_;
                std::fclose(file);
            }
        } else {
            message(18, kMsgWrite, kAdd, spellingsFile_.c_str());
            if (engOn(1))
                LoggerP->LogAs(LOG_ENG, "    Error: can't append W%d '%s' as %s has only %d ??\n",
                               n + 1, spelled, spellingsFile_.c_str(), fileWords_);
        }
    }
    return n;
}

// Adds a word at the end of both map and entries without comparing it, so the caller must supply
// words in sorted order. With keep set the caller's pointer is stored and must outlive the list.
// Otherwise len counts the NUL: at most len - 1 characters are copied.
void _Word_List::AddSorted(const char* text, int len, int keep)
{
    if (!initialised() || !hasMap_ || !text || offsets_ || map_.step == 0) return;
    const char* spelled = text;
    if (!keep) {
        if (!arena_.exists() || len <= 0) return;
        spelled = arena_.copy(text, strnlen(text, (size_t)len - 1));
    }
    // The map entry goes in first, while words() still equals the number the new word will get.
    map_.append(words());
    entries_.append(spelled);
}

// Gives word i new text and returns i, or -1. Sorted lists are refused because new text could
// break their order. The old text stays in the arena, so words sharing it are unaffected.
int _Word_List::Replace(int i, const char* text)
{
    if (!initialised()) return -1;
    if (options_ & WL_SORTED) {
        if (engOn(1))
            LoggerP->LogAs(LOG_ENG, "    Word_List(%s)Replace '%s' - must be unsorted.\n", name_,
                           text ? text : "");
        return -1;
    }
    if (!arena_.exists() || offsets_ || !text || i < 0 || i >= words()) return -1;
    entries_.items[i] = arena_.copy(text, std::strlen(text));
    return i;
}

// Makes word i share the text of word j; only the pointer is copied.
int _Word_List::Copy(int i, int j)
{
    if (!initialised() || (options_ & WL_SORTED) || offsets_) return -1;
    int n = words();
    if (i < 0 || i >= n || j < 0 || j >= n) return -1;
    entries_.items[i] = entries_.items[j];
    return i;
}

// Appends to out the numbers of words that begin with text, in map order, without clearing out
// first. Find gives the first match or the insertion point, and words with a common prefix follow
// from there. For car among ant, car, cart, dog it takes positions 1 and 2 and stops at dog.
void _Word_List::FindList(const char* text, growable_array<int>& out)
{
    if (!initialised() || !hasMap_ || !text) return;
    Word_ListIterator it;
    Find(it, text);
    size_t length = std::strlen(text);
    int n = words();
    for (int p = it.position > 0 ? it.position : 0; p < n; ++p) {
        int word = map_.items[p];
        if (std::strncmp(spelling(word), text, length) != 0) break;
        out.append(word);
    }
}

// Rewinds the list's own cursor and returns the word count. Next then yields word numbers in
// position order and -1 at the end. The cursor belongs to the list, so two loops over one list
// cannot overlap.
int _Word_List::Iterate()
{
    cursor_ = -1;
    return initialised() ? words() : 0;
}

int _Word_List::Next()
{
    int n = initialised() ? words() : 0;
    if (cursor_ < n) ++cursor_;
    if (cursor_ >= n) return -1;
    return wordAt(cursor_);
}

void _Word_List::LogList()
{
    if (!LoggerP->IsOn(LOG_VOC, 1)) return;
    int n = initialised() ? words() : 0;
    // Held until the end so that the tag and the lines of the listing stay together. Level 2 adds
    // the words from fileWords_ on, and level 3 the whole list in position order.
    LoggerP->Lock();
    LoggerP->tag = Logfile::StaticLogTypes[LOG_VOC].tag;
    LoggerP->Header("Word List::Log");
    LoggerP->LogAs(LOG_VOC, "    %-24s %s\n", "List name", name_);
    LoggerP->LogAs(LOG_VOC, "    %-24s %ld\n", "Number of words", (long)n);
    LoggerP->LogAs(LOG_VOC, "    %-24s %8x\n", "Options", (unsigned)options_);
    if (LoggerP->IsOn(LOG_VOC, 2)) {
        LoggerP->LogAs(LOG_VOC, "\n");
        for (int i = fileWords_; i < n; ++i)
            LoggerP->LogAs(LOG_VOC, "    %5d: %s\n", i, spelling(i));
    }
    if (LoggerP->IsOn(LOG_VOC, 3)) {
        LoggerP->LogAs(LOG_VOC, "\n");
        for (int p = 0; p < n; ++p) {
            if (hasMap_)
                LoggerP->LogAs(LOG_VOC, "    %5d: %5d %s\n", p, wordAt(p), spelling(wordAt(p)));
            else
                LoggerP->LogAs(LOG_VOC, "    %5d: %s\n", p, spelling(p));
        }
    }
    LoggerP->LogAs(LOG_VOC, "\n");
    LoggerP->Unlock();
}

void _Word_List::saveAdded()
{
    bool log = engOn(1);
    const char* file = spellingsFile_.c_str();
    if (log) {
        LoggerP->LogAs(LOG_ENG, "\n");
        LoggerP->Lock();
        LoggerP->tag = Logfile::StaticLogTypes[LOG_ENG].tag;
        LoggerP->Header("Saving Added Spellings");
        LoggerP->Unlock();
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "List name", name_);
        LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Spellings File", file);
    }
    if (!mapFile_.empty()) {
        if (log) LoggerP->LogAs(LOG_ENG, "    %-24s %s\n", "Spellings MapFile", mapFile_.c_str());
        // The map is rewritten whole, as ints in the host's byte order, because insertions shift
        // the positions after them; the spellings below are only appended.
        if (FILE* out = std::fopen(mapFile_.c_str(), "wb")) {
            size_t n = hasMap_ ? (size_t)map_.count : 0;
            if (n > 0 && std::fwrite(map_.items, sizeof(int), n, out) != n) {
                // errno is saved first, since reporting the message may change it.
                int err = errno;
                message(18, kMsgWrite, kDestructor, mapFile_.c_str());
                if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR %d writing spelling map ??\n", err);
            }
            std::fclose(out);
        }
    }
    if (FILE* out = std::fopen(file, "ab")) {
        int n = words();
        if (log) LoggerP->LogAs(LOG_ENG, "    %-24s %d\n", "Number added", n - fileWords_);
        for (int i = fileWords_; i < n; ++i) {
            const char* text = spelling(i);
            size_t length = std::strlen(text) + 1;
            if (std::fwrite(text, 1, length, out) != length) {
                int err = errno;
                message(18, kMsgWrite, kDestructor, file);
                if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR %d appending spellings ??\n", err);
                // Stopping at the first failure avoids a gap: a later word written after a missing
                // one would get the wrong number at the next load.
                break;
            }
            if (log) LoggerP->LogAs(LOG_ENG, "    \t\t\t%s\n", text);
        }
        std::fclose(out);
    } else {
        message(4, kMsgOpen, kDestructor, file);
        if (log) LoggerP->LogAs(LOG_ENG, "    >> ERROR: failed to open append?\n");
    }
    if (log) LoggerP->LogAs(LOG_ENG, "\n");
}
