// The core of the word lists: the sort, the text store, the three ways of
// building a list, search, walks and changes.
#include "word_list_core.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "nlsfunc.h"
#include "shared_file_image.h"

namespace {

// The spelling given to the unknown entry 0 and to a null extra word. Being static, it outlives
// the lists whose tables point at it.
const char kEmpty[] = "";
// Both the growth step and the spare room of growable lists. It must not be 0: that step marks an
// array as borrowed, and reserve() would then refuse.
const int kStep = 512;
const int kStackSize = 64;  // ranges pending in Qsortd: enough for any int count

}  // namespace

// --- sort --------------------------------------------------------------------

template <typename T>
void Qinsert(const Word_ListOrder& order, T* a, int lo, int hi)
{
    // The sorted part grows from the right end: each element moves right past the smaller ones
    // after it. With 3, 1, 2 the 1 stays, then 3 passes 1 and 2, giving 1, 2, 3.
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
    T t = a[mid];
    a[mid] = a[lo];
    a[lo] = t;
    // These exchanges leave a[lo + 1] <= a[lo] <= a[hi], with the median at lo. From 9, 2, 5 at
    // lo, lo + 1 and hi, only the last exchange happens and gives 5, 2, 9.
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
    int i = lo + 1;
    int j = hi;
    // The inner loops have no bounds test. On the first pass a[hi] stops i and a[lo + 1] stops j;
    // after an exchange the exchanged elements do so. Both loops also stop on keys equal to the
    // pivot, so long runs of equal spellings are split instead of falling to one side.
    for (;;) {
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
    // When the scans cross, a[j] is not greater than the pivot, so it may go to lo, and the pivot
    // takes place j, where it stays for good.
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
            // Ranges of up to nine elements go to the insertion sort. This also keeps Qpart's need
            // for at least three elements satisfied.
            if (hi - lo < 9) {
                Qinsert(order, a, lo, hi);
                break;
            }
            int p = Qpart(order, a, lo, hi);
            // With lo 0, hi 99 and the pivot at 80, the range 0..79 is put on the stack and the
            // loop goes on with 81..99. The pivot itself belongs to neither part.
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

// The header only declares the templates, so an item type other than int needs its own
// instantiations here to link.
template void Qsortd<int>(const Word_ListOrder&, int, int*);
template int Qpart<int>(const Word_ListOrder&, int*, int, int);
template void Qinsert<int>(const Word_ListOrder&, int*, int, int);

// --- text store --------------------------------------------------------------

void WordListCore::TextStore::start(long long firstChunk)
{
    // Drops all earlier chunks first, so no table may still point into the store when it is
    // started again.
    release();
    if (firstChunk < 0) firstChunk = 0;
    if (firstChunk > INT_MAX) firstChunk = INT_MAX;
    first_ = (size_t)firstChunk;
    // With a first size of 0 no chunk is made, yet the store counts as existing; the first copy()
    // then allocates one.
    if (first_ > 0) {
        chunks_.emplace_back(new char[first_]);
        free_ = chunks_.back().get();
        left_ = first_;
    }
    started_ = true;
}

// Frees every copied text at once. Entries pointing into the store have to be dropped with it, as
// start_empty does on a restart.
void WordListCore::TextStore::release()
{
    chunks_.clear();
    free_ = nullptr;
    left_ = 0;
    first_ = 0;
    started_ = false;
}

const char* WordListCore::TextStore::copy(const char* text, size_t length)
{
    size_t need = length + 1;
    // The rest of the old chunk is given up, but the chunk itself stays where it is, so texts
    // handed out before remain valid. A text of 9 bytes after a first chunk of 4096 needs 10 and
    // gets a chunk of 160 + 2048 + 200 = 2408 bytes.
    if (need > left_) {
        // A new chunk for this text and many more of its size.
        size_t size = 16 * need + first_ / 2 + 200;
        chunks_.emplace_back(new char[size]);
        free_ = chunks_.back().get();
        left_ = size;
    }
    char* out = free_;
    // The length excludes the NUL, which is added here, so the source need not be terminated at
    // that point.
    std::memcpy(out, text, length);
    out[length] = '\0';
    free_ += need;
    left_ -= need;
    return out;
}

// --- building ----------------------------------------------------------------

WordListCore::WordListCore() = default;
WordListCore::~WordListCore() = default;

// The result holds the table's present address. It has to be fetched anew after entries_ grows,
// because growing moves the table.
Word_ListOrder WordListCore::sort_order() const
{
    return {entries_.items, offsets_, base_, compare_};
}

// Discards any earlier order index, a borrowed map included, and needs compare_ and the spellings
// to be in place already.
void WordListCore::sort_all()
{
    int n = words();
    order_.release(kStep);
    order_.reserve((long long)n + ((flags_ & WL_GROWABLE) ? kStep : 0));
    for (int i = 0; i < n; ++i)
        order_.items[i] = i;
    order_.count = n;
    hasOrder_ = 1;
    // Entry 0 keeps position 0 when it is left out of the order. The limit to n keeps the length
    // passed to the sort from becoming -1 for an empty list.
    int from = start() < n ? start() : n;
    Qsortd(sort_order(), n - from, order_.items + from);
}

bool WordListCore::start_empty(int n, int bytes, int flags)
{
    // A restart needs a text store. It ends the life of the spellings copied into the store and of
    // the lower-cased keys that iterators may still hold, so those iterators need a new search.
    if (store_.exists() && (flags & WL_RESTART)) {
        store_.release();
        workBuffers_.clear();
        workSize_ = 0;
        cursor_ = -1;
        hasOrder_ = 0;
        order_.release(kStep);
        fileBuffer_.reset();
        fileWords_ = 0;
        fileWhole_ = fileSize_ = 0;
        spellingsFile_.clear();
        mapFile_.clear();
    } else if (initialised()) {
        return false;
    }
    bool growable = (flags & WL_GROWABLE) != 0;
    long long capacity = (long long)(n > 0 ? n : 0) + (growable ? kStep : 0);
    entries_.release(kStep);
    offsets_ = nullptr;
    offsetCount_ = 0;
    base_ = nullptr;
    entries_.reserve(capacity);
    // A sorted list starts with an empty index, which add() then fills at the position its search
    // found.
    if (flags & WL_SORTED) {
        order_.release(kStep);
        order_.reserve(capacity);
        hasOrder_ = 1;
    }
    long long size = bytes > 0 ? bytes : 0;
    // A growable list asked for 1000 bytes starts with 1000 + 250 + 512 = 1762.
    store_.start(growable ? size + size / 4 + 512 : size);
    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    // Clearing the top bit is what makes initialised() true. It comes after the allocations, so
    // one that throws during a first start leaves the list uninitialised.
    flags_ = (unsigned)flags & 0x7fffffffu;
    return true;
}

// All refusals come before the first change to a member, so a failed load leaves the list as it
// was.
int WordListCore::load_file(const char* path, int flags, const char* mapPath, FileFault& fault)
{
    fault = FileFault::none;
    if (!path) {
        fault = FileFault::null_path;
        return -2;
    }
    long long size = 0;
    std::unique_ptr<char[]> contents;
    FILE* file = fopen_regular_file(path);
    if (!file && errno == EINVAL) {
        // There, but not a regular file (a folder, a pipe): not read.
        fault = FileFault::unreadable;
        return -2;
    }
    if (file) {
        // A map path is accepted only when the spellings file does not exist yet.
        if (mapPath) {
            std::fclose(file);
            fault = FileFault::map_for_existing_file;
            return -2;
        }
        struct stat status;
        size = fstat(fileno(file), &status) == 0 ? (long long)status.st_size : -1;
        size_t got = 0;
        if (size >= 0 && size < INT_MAX) {
            contents.reset(new char[(size_t)size + 1]);
            got = std::fread(contents.get(), 1, (size_t)size, file);
        }
        std::fclose(file);
        // A read shorter than the size reported by fstat counts as a failure, so a partly read
        // file does not become a list.
        if (size < 0 || size >= INT_MAX || (long long)got != size) {
            fault = FileFault::unreadable;
            return -2;
        }
    } else if (!(flags & WL_GROWABLE)) {
        fault = FileFault::missing;
        return -2;
    } else {
        // For a growable list a missing file is an empty one; the single byte holds the NUL
        // written next.
        contents.reset(new char[1]);
    }
    contents[size] = '\0';

    const char* text = contents.get();
    long long spellings = 0;
    long long whole = 0;
    // Only spellings ended by a NUL are words. For the 8 bytes of ab, NUL, cd, NUL, ef this gives
    // two spellings and whole = 6; the tail ef is no word, but cut_unended_tail needs to know
    // where it begins.
    for (long long i = 0; i < size; ++i)
        if (text[i] == '\0') {
            ++spellings;
            whole = i + 1;
        }
    bool unknown = (flags & (WL_ENTRY0 | WL_UNKNOWN)) == (WL_ENTRY0 | WL_UNKNOWN);
    long long count = spellings + (unknown ? 1 : 0);
    bool growable = (flags & WL_GROWABLE) != 0;
    // Without WL_GROWABLE no store is started, and replace() later refuses such a list for that
    // reason.
    if (growable) store_.start(4096);
    entries_.release(kStep);
    entries_.reserve(count + (growable ? kStep : 0));
    if (unknown) entries_.items[entries_.count++] = kEmpty;
    for (long long i = 0, begin = 0; i < size; ++i) {
        if (text[i] != '\0') continue;
        // Written without append(), since the reservation above already counts every spelling and
        // the unknown entry.
        entries_.items[entries_.count++] = text + begin;
        begin = i + 1;
    }
    // The move hands over ownership but keeps the address, so the entries set above still point at
    // their texts.
    fileBuffer_ = std::move(contents);

    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    flags_ = (unsigned)flags & 0x7fffffffu;
    // A fixed sorted list gets no index: its positions are its word indices, so the file must
    // already be in the order of compare_.
    if ((flags & WL_SORTED) && growable) sort_all();
    if (flags & WL_FILE) {
        spellingsFile_ = path;
        // The unknown entry 0 is counted too, though the file does not hold it, because
        // append_to_file compares this number with word indices.
        fileWords_ = entries_.count;
        fileWhole_ = whole;
        fileSize_ = size;
        if (mapPath) mapFile_ = mapPath;
    }
    return entries_.count;
}

int WordListCore::lay_over(int length, const char* buffer, std::unique_ptr<char[]> copy, int flags,
                           int count, const int* offsets, int mapBytes, const int* map,
                           const char* extra, BufferReport& report)
{
    report = BufferReport();
    long long size = length > 0 ? length : 0;
    bool unknown = (flags & (WL_ENTRY0 | WL_UNKNOWN)) == (WL_ENTRY0 | WL_UNKNOWN);
    long long total = 0;
    // With offsets the count is taken as given, and neither the unknown entry nor the extra word
    // is added to it.
    if (offsets) {
        total = count > 0 ? count : 0;
        for (long long i = 0; i < total; ++i) {
            if (offsets[i] < 0 || offsets[i] >= size) {
                report = {BufferFault::offset, offsets[i], i, size};
                return -1;
            }
        }
    } else {
        // A length of 0 with a count leaves the count to the caller, who
        // knows where the spellings end; otherwise they must lie inside.
        long long spellings = 0;
        for (long long i = 0; i < size; ++i)
            if (buffer[i] == '\0') ++spellings;
        if (size == 0 && count > 0) spellings = count;
        // A count of 0 or less takes all spellings. With three in the buffer, a count of 2 and
        // WL_EXTRA, taken is 2 and total is 3.
        long long taken = count > 0 ? count : spellings;
        total = taken + (unknown ? 1 : 0) + ((flags & WL_EXTRA) ? 1 : 0);
        if (count > spellings || total > INT_MAX) {
            report = {BufferFault::count, count, 0, spellings};
            return -1;
        }
        count = (int)taken;
    }

    // The map: 16-bit entries are widened into an order index of the
    // list's own, 32-bit ones are read in place.
    bool widen = false;
    const unsigned char* mapped = reinterpret_cast<const unsigned char*>(map);
    if (map) {
        // The entry width follows from the size: for three words, 6 bytes mean 16-bit entries and
        // 12 bytes mean 32-bit ones.
        if ((long long)mapBytes == 2 * total) {
            widen = true;
        } else if ((long long)mapBytes != 4 * total) {
            report = {BufferFault::map_size, mapBytes, 0, 4 * total};
            return -1;
        }
        for (long long p = 0; p < total; ++p) {
            long long index;
            if (widen) {
                unsigned short v;
                std::memcpy(&v, mapped + 2 * p, 2);
                index = v;
            } else {
                int v;
                std::memcpy(&v, mapped + 4 * p, 4);
                index = v;
            }
            // word_at and spelling use map entries as indices without a test of their own, so the
            // range has to be settled here.
            if (index < 0 || index >= total) {
                report = {BufferFault::map_entry, index, p, total};
                return -1;
            }
        }
    }

    // Accepted: the list takes its shape.
    fileBuffer_ = std::move(copy);
    entries_.release(kStep);
    if (offsets) {
        // Entries stay empty in this form; spellings are worked out from the offsets on each call.
        // The caller's offsets, and a buffer not handed over as copy, must outlive the list.
        offsets_ = offsets;
        offsetCount_ = (int)total;
        base_ = buffer;
    } else {
        // A growable buffer list takes added spellings like a growable file
        // list: a text store and room for more words.
        bool growable = (flags & WL_GROWABLE) != 0;
        if (growable) store_.start(4096);
        entries_.reserve(total + (growable ? kStep : 0));
        if (unknown) entries_.items[entries_.count++] = kEmpty;
        const char* p = buffer;
        // Each step relies on a NUL ending the spelling. The count test above ensures enough of
        // them, except for a length of 0, where the caller answers for it.
        for (int i = 0; i < count; ++i) {
            entries_.items[entries_.count++] = p;
            p += std::strlen(p) + 1;
        }
        if (flags & WL_EXTRA) entries_.items[entries_.count++] = extra ? extra : kEmpty;
    }
    if (map) {
        if (widen) {
            order_.release(kStep);
            order_.reserve(total);
            for (long long p = 0; p < total; ++p) {
                unsigned short v;
                std::memcpy(&v, mapped + 2 * p, 2);
                order_.items[p] = v;
            }
            order_.count = (int)total;
        } else {
            // The caller's map is read in place and must stay valid until a change copies it
            // through own().
            order_.adopt(map, (int)total);
        }
        hasOrder_ = 1;
        // A map implies a sorted list, whether or not the caller set the flag.
        flags |= WL_SORTED;
    }
    compare_ = (flags & WL_NOCASE) ? vt_stricmp : vt_strcmp;
    flags_ = (unsigned)flags & 0x7fffffffu;
    return words();
}

int WordListCore::check_order(int& word, const char*& text)
{
    int n = words();
    if (!(flags_ & WL_CHECK_ORDER) || n < 2) return -1;
    // Starts one past the first ordered position, so an entry 0 left out of the order is not
    // compared.
    for (int p = start() + 1; p < n; ++p) {
        int w = word_at(p);
        if (compare_(spelling(word_at(p - 1)), spelling(w)) <= 0) continue;
        // Taken before the sort, which may put another word at p. For b, a, c the break is at
        // position 1 with word 1, and the new order is 1, 0, 2.
        word = w;
        text = spelling(w);
        sort_all();
        flags_ |= WL_SORTED;
        return p;
    }
    return -1;
}

// --- queries -----------------------------------------------------------------

const char* WordListCore::get(int i) const
{
    if (!initialised() || i < 0 || i >= words()) return nullptr;
    return spelling(i);
}

// A case-sensitive list returns the caller's own pointer, and find() keeps it as the iterator's
// key. That text must therefore stay alive while the iterator is in use.
const char* WordListCore::search_key(const char* text)
{
    if (!(flags_ & WL_NOCASE)) return text;
    size_t need = std::strlen(text) + 1;
    // The work size starts at 0 and a key needs at least its NUL, so a buffer exists once this
    // test is passed. A first key of 10 bytes gets 26; one of 40 bytes then gets a new buffer of
    // 52.
    if (need > workSize_) {
        size_t size = need > 2 * workSize_ ? need : 2 * workSize_;
        if (size < 26) size = 26;
        workBuffers_.emplace_back(new char[size]);
        workSize_ = size;
    }
    char* key = workBuffers_.back().get();
    std::memcpy(key, text, need);
    return vt_strlwr(key);
}

int WordListCore::find(Word_ListIterator& it, const char* text)
{
    if (!initialised()) return -1;
    int n = words();
    if (!text) {
        // The next entry with the same key; a finished walk starts over.
        if (it.exhausted) {
            // After a finished walk the position is set one before the first match, and the common
            // step below lands on it again. Without a first match there is nothing to repeat.
            if (it.first < 0) return -1;
            it.exhausted = 0;
            it.position = it.first - 1;
        }
        if (it.position < n) ++it.position;
        // Only the entry directly after the last one is tried. That suffices in sorted order,
        // where equal spellings are neighbours; in an unsorted list, matches further on are not
        // looked for.
        if (it.key && it.position >= 0 && it.position < n) {
            int word = word_at(it.position);
            if (compare_(it.key, spelling(word)) == 0) return word;
        }
        it.exhausted = 1;
        return -1;
    }

    const char* key = search_key(text);
    it.key = key;
    it.exhausted = 0;
    if (flags_ & WL_SORTED) {
        int low = start();
        // The extra word is stored last, outside the sorted spellings, so the binary search leaves
        // the last position out.
        int high = n - 1 - ((flags_ & WL_EXTRA) ? 1 : 0);
        while (low <= high) {
            int probe = low + (high - low) / 2;
            it.position = probe;
            int c = compare_(key, spelling(word_at(probe)));
            if (c < 0) {
                high = probe - 1;
            } else if (c > 0) {
                low = probe + 1;
            } else {
                // The search may hit any of several equal spellings. In a, b, b, b, c it hits
                // position 2 and steps back to 1; later calls with null give 2 and 3, then -1.
                while (probe > 0 && compare_(key, spelling(word_at(probe - 1))) == 0)
                    --probe;
                it.position = it.first = probe;
                return word_at(probe);
            }
        }
        // This is where the missing word would be inserted, and add() and find_list() depend on
        // it. Searching d in a, c, e ends with high = 1 and position 2.
        it.position = high + 1;
    } else {
        for (int i = start(); i < n; ++i) {
            if (compare_(key, spelling(i)) == 0) {
                it.first = it.position = i;
                return i;
            }
        }
        it.position = n;
    }
    // Entry 0 is tried after the others have failed. The position stays where that search ended.
    if ((flags_ & WL_ENTRY0) && n > 0 && compare_(key, spelling(0)) == 0) {
        it.first = 0;
        return 0;
    }
    it.exhausted = 1;
    it.first = -1;
    return -1;
}

void WordListCore::find_list(const char* prefix, growable_array<int>& out)
{
    if (!initialised() || !hasOrder_ || !prefix) return;
    Word_ListIterator it;
    // The result is ignored because the position serves either way: words beginning with prefix
    // sort from there on. For card, care, cat and the prefix car it is 0, and the loop takes two
    // words and stops at cat.
    find(it, prefix);
    size_t length = std::strlen(prefix);
    int n = words();
    for (int p = it.position > 0 ? it.position : 0; p < n; ++p) {
        int word = order_.items[p];
        if (std::strncmp(spelling(word), prefix, length) != 0) break;
        out.append(word);
    }
}

// The list has a single cursor, so starting a second walk ends the first.
int WordListCore::iterate()
{
    cursor_ = -1;
    return initialised() ? words() : 0;
}

int WordListCore::next()
{
    int n = initialised() ? words() : 0;
    // The cursor stops at n, so repeated calls after the end keep returning -1.
    if (cursor_ < n) ++cursor_;
    if (cursor_ >= n) return -1;
    return word_at(cursor_);
}

// --- changes -----------------------------------------------------------------

int WordListCore::add(Word_ListIterator& it, const char* text, AddNote& note)
{
    note = AddNote::none;
    if (!initialised() || !(flags_ & WL_GROWABLE)) {
        note = AddNote::not_growable;
        return -1;
    }
    // Sharing an existing spelling needs no store, as only its pointer is entered again.
    if (offsets_ || (text && !store_.exists())) {
        note = AddNote::no_store;
        return -1;
    }
    int n = words();
    const char* shared = nullptr;
    if (!text) {
        // A finished walk stands one past its last match: with matches at 1 to 3 it ends at 4, and
        // entry 3 is shared. A fresh iterator gives -1 and is refused.
        int position = it.exhausted ? it.position - 1 : it.position;
        if (position < 0 || position >= n) {
            note = AddNote::no_entry;
            return -1;
        }
        shared = spelling(word_at(position));
    }
    if (flags_ & WL_SORTED) {
        // A preceding find() for the same text has already set the position, so the search is not
        // repeated. The list should not have changed in between.
        if (text && (!it.key || compare_(it.key, text) != 0)) find(it, text);
        if (it.position < 0 || it.position > n) {
            note = AddNote::no_entry;
            return -1;
        }
        // Without an index, position and word index are the same, so inserting in the middle would
        // renumber the words behind it.
        if (!hasOrder_ && it.position < n) {
            note = AddNote::unordered;
            return -1;
        }
    }
    const char* spelled = text ? store_.copy(text, std::strlen(text)) : shared;
    if (hasOrder_) {
        // A caller's map is copied before it changes.
        order_.own();
        // The new word's index is n wherever it is placed in the order, so existing words keep
        // theirs.
        order_.insert((flags_ & WL_SORTED) ? it.position : order_.count, n);
    }
    // Steps past the new entry, so adding the same text again with this iterator places it behind
    // this one.
    if (it.position < INT_MAX) ++it.position;
    entries_.append(spelled);
    // The word stays in the list even when writing to the file fails.
    append_to_file(n, spelled, note);
    return n;
}

void WordListCore::append_to_file(int index, const char* spelled, AddNote& note)
{
    if (spellingsFile_.empty() || !mapFile_.empty()) return;
    // A word written at another place in the file would get a different index on the next load. A
    // failed write leaves fileWords_ behind, so later additions end here too.
    if (index != fileWords_) {
        note = AddNote::out_of_step;
        return;
    }
    if (FILE* file = fopen_regular_file(spellingsFile_.c_str(), "ab")) {
        struct stat status;
        off_t before = fstat(fileno(file), &status) == 0 ? status.st_size : -1;
        // The cut comes before the write, and its result becomes the size to return to if the
        // write fails.
        if (before >= 0) before = (off_t)cut_unended_tail(fileno(file), before);
        size_t length = std::strlen(spelled) + 1;
        bool const written = std::fwrite(spelled, 1, length, file) == length;
        // The spelling reaches the disk when the stream closes.
        bool const closed = std::fclose(file) == 0;
        if (written && closed) {
            ++fileWords_;
            note = AddNote::appended;
            if (before >= 0) fileWhole_ = fileSize_ = (long long)before + (long long)length;
        } else if (before >= 0) {
            // A spelling cut short would run into the next one: drop its part.
            if (truncate(spellingsFile_.c_str(), before) == 0)
                fileWhole_ = fileSize_ = (long long)before;
        }
    }
}

long long WordListCore::cut_unended_tail(int fd, long long size)
{
    // A size other than the remembered one means the file has changed since, so the known tail
    // position no longer applies. With 8 bytes and the last NUL ending at 6, the file is cut to 6.
    if (size != fileSize_ || fileWhole_ >= size) return size;
    if (ftruncate(fd, (off_t)fileWhole_) != 0) return size;
    fileSize_ = fileWhole_;
    return fileWhole_;
}

// No comparison is made and the bound file is not touched: the caller must supply the words in
// order.
bool WordListCore::add_sorted(const char* text, int len, int keep)
{
    if (!initialised() || !text || offsets_) return false;
    const char* spelled = text;
    if (!keep) {
        if (!store_.exists() || len <= 0) return false;
        // Copies at most len - 1 bytes and stops earlier at a NUL, so a len of 4 on cats stores
        // cat.
        spelled = store_.copy(text, strnlen(text, (size_t)len - 1));
    }
    if (hasOrder_) {
        order_.own();
        order_.append(words());
    }
    entries_.append(spelled);
    return true;
}

int WordListCore::replace(int i, const char* text, EditFault& fault)
{
    fault = EditFault::none;
    // A new spelling would leave the word at a wrong place in the order and mislead the binary
    // search.
    if (initialised() && (flags_ & WL_SORTED)) {
        fault = EditFault::sorted;
        return -1;
    }
    if (!initialised() || !store_.exists() || offsets_ || !text) {
        fault = EditFault::no_store;
        return -1;
    }
    if (i < 0 || i >= words()) {
        fault = EditFault::index;
        return -1;
    }
    // Only the table entry changes. The old text remains in its storage, so pointers to it handed
    // out earlier still read the old spelling.
    entries_.items[i] = store_.copy(text, std::strlen(text));
    return i;
}

int WordListCore::copy(int i, int j, EditFault& fault)
{
    fault = EditFault::none;
    if (initialised() && (flags_ & WL_SORTED)) {
        fault = EditFault::sorted;
        return -1;
    }
    if (!initialised() || offsets_) {
        fault = EditFault::no_store;
        return -1;
    }
    int n = words();
    if (i < 0 || i >= n || j < 0 || j >= n) {
        fault = EditFault::index;
        return -1;
    }
    // Both words now share one text. A later replace() of either leaves the other alone, since it
    // exchanges the pointer and does not write into the text.
    entries_.items[i] = entries_.items[j];
    return i;
}
