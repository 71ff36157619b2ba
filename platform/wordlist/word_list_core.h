// The core of the word lists of the server and the library: word spellings
// with stable indices, searched exactly or by prefix, walked in sort order
// and extended.
//
// A list is built empty with a text store of its own, laid over a spellings
// file, or laid over a spellings buffer that the caller holds (spellings one
// after the other, each ended by a NUL).  A sorted list is searched
// binarily, usually through an order index that holds the word indices in
// sort order, so that words keep their index when others are inserted
// before them; an unsorted list is searched linearly.
//
// The two lists that use the core differ in their messages and in what
// they make of a buffer's last byte; the core reports what went wrong and
// leaves both to them.  Texts handed out point into the list's or the
// caller's storage and stay valid until the list is destroyed.
#ifndef KADO_PLATFORM_WORD_LIST_CORE_H
#define KADO_PLATFORM_WORD_LIST_CORE_H

#include <memory>
#include <string>
#include <vector>

#include "growable_array.h"

// Option flags of the Initialize forms.
const int WL_GROWABLE = 0x01;     // Add allowed; room for 512 more words
const int WL_FILE = 0x02;         // bound to the spellings file (file form)
const int WL_ENTRY0 = 0x04;       // entry 0 left out of the order, compared last
const int WL_SORTED = 0x08;       // binary search (through the order index when there is one)
const int WL_NOCASE = 0x10;       // compare case-insensitively
const int WL_CHECK_ORDER = 0x20;  // buffer form: re-sort an out-of-order buffer
const int WL_RESTART = 0x40;      // empty form: discard the earlier content
const int WL_UNKNOWN = 0x80;      // with WL_ENTRY0: entry 0 is the empty spelling
const int WL_EXTRA = 0x100;       // buffer form: an extra spelling as the last word

// The caller's search position, kept between calls.  A fresh one has no
// key, position 0 and is exhausted.
struct Word_ListIterator {
    const char* key = nullptr;  // the text searched for (or the list's lower-cased copy)
    int position = 0;           // sorted position reached
    int exhausted = 1;          // nonzero when the last search or step found nothing more
    int first = -1;             // sorted position of the first match, -1 for none
};

// What the sort compares: the spellings of word indices.
struct Word_ListOrder {
    const char* const* addresses;  // spellings by word index, or null
    const int* offsets;            // else offsets into base
    const char* base;
    int (*compare)(const char*, const char*);

    const char* spelling(int i) const { return offsets ? base + offsets[i] : addresses[i]; }
    int operator()(int a, int b) const { return compare(spelling(a), spelling(b)); }
};

// Sorts the n word indices of a by their spellings (equal spellings in no
// particular order).
template <typename T>
void Qsortd(const Word_ListOrder& order, int n, T* a);
// Partitions a[lo..hi] (at least 3 elements); returns the pivot's place.
template <typename T>
int Qpart(const Word_ListOrder& order, T* a, int lo, int hi);
// Insertion sort of a[lo..hi].
template <typename T>
void Qinsert(const Word_ListOrder& order, T* a, int lo, int hi);

class WordListCore {
public:
    // Why a buffer form was refused.
    enum class BufferFault {
        none,
        count,      // fewer spellings in the buffer than the count asks for
        offset,     // an offset outside the buffer
        map_size,   // a map of neither 2 nor 4 bytes a word
        map_entry,  // a map entry that is no word index
    };
    struct BufferReport {
        BufferFault fault = BufferFault::none;
        long long value = 0;  // the count, offset, map size or map entry
        long long at = 0;     // the word or map position it belongs to
        long long limit = 0;  // the spellings, buffer bytes, expected map bytes or words
    };
    // Why the file form was refused.
    enum class FileFault { none, null_path, map_for_existing_file, unreadable, missing };
    // What Add ran into.
    enum class AddNote {
        none,
        not_growable,  // refused
        no_store,      // refused: the list has no text store or no table of its own
        no_entry,      // refused: no entry at the iterator to share
        unordered,     // refused: a sorted list without order index takes words only at its end
        appended,      // added and appended to the spellings file
        out_of_step,   // added, but not appended: the file holds fewer words than the list
    };
    // Why Replace or Copy refused.
    enum class EditFault { none, sorted, no_store, index };

    WordListCore();
    ~WordListCore();
    WordListCore(const WordListCore&) = delete;
    WordListCore& operator=(const WordListCore&) = delete;

    // --- building ----------------------------------------------------------

    // Empty list for n words and a text store of bytes (plus a quarter and
    // 512 when growable, and 512 more words).  False when the list is
    // initialised already and WL_RESTART is not given or it has no text
    // store.
    bool start_empty(int n, int bytes, int flags);
    // List over a spellings file: the number of words, or -2 with the fault.
    // The caller refuses an initialised list.
    int load_file(const char* path, int flags, const char* mapPath, FileFault& fault);
    // List over the caller's buffer of length bytes, which the caller has
    // checked to end with a NUL (buffer[length - 1] == 0 when length > 0);
    // a length of 0 with a count above 0 leaves it to the caller that the
    // buffer holds that many spellings (offsets must lie inside length);
    // copy, when given, is the list's own copy of it and becomes the list's.
    // Flags, count, offsets, map and extra as the buffer form of Initialize.
    // The number of words, or -1 with the report (nothing changed).
    int lay_over(int length, const char* buffer, std::unique_ptr<char[]> copy, int flags, int count,
                 const int* offsets, int mapBytes, const int* map, const char* extra,
                 BufferReport& report);
    // With WL_CHECK_ORDER: when two neighbours in order are out of order,
    // rebuilds the order index by sorting (the list counts as sorted from
    // then on) and returns the position where the order broke (word and
    // spelling the ones found there); else -1.
    int check_order(int& word, const char*& spelling);

    // --- queries -----------------------------------------------------------

    bool initialised() const { return (flags_ & 0x80000000u) == 0; }
    int flags() const { return (int)(flags_ & 0x7fffffffu); }
    int words() const { return offsets_ ? offsetCount_ : entries_.count; }
    // Words the word table holds before it grows.
    int capacity() const { return offsets_ ? offsetCount_ : entries_.capacity; }
    // Spelling of word i (0 <= i < words()).
    const char* spelling(int i) const { return offsets_ ? base_ + offsets_[i] : entries_.items[i]; }
    // The word at sorted position p.
    int word_at(int p) const { return hasOrder_ ? order_.items[p] : p; }
    bool has_order() const { return hasOrder_ != 0; }
    const growable_array<int>& order() const { return order_; }
    bool has_store() const { return store_.exists(); }
    int file_words() const { return fileWords_; }
    const std::string& spellings_file() const { return spellingsFile_; }
    const std::string& map_file() const { return mapFile_; }

    // Spelling of word i; null outside the list.
    const char* get(int i) const;
    // With a text: the index of the first word spelled so, or -1.  With
    // null: the next word that still matches the iterator's key, or -1.
    int find(Word_ListIterator& it, const char* text);
    // Appends the indices of the words that begin with the bytes of prefix,
    // in sort order (lists with an order index only).
    void find_list(const char* prefix, growable_array<int>& out);
    // Starts a walk; the number of words.
    int iterate();
    // The next word index of the walk in sort order; -1 at the end.
    int next();

    // --- changes -----------------------------------------------------------

    // Adds a word (null: one more word with the spelling of the entry at the
    // iterator).  Its index, or -1; note tells what happened on the way.
    int add(Word_ListIterator& it, const char* text, AddNote& note);
    // Before spellings are appended to the bound file, open for appending
    // as fd and size bytes long: when the file still ends, as it did when it
    // was read, with a last spelling without its NUL (no word of the list),
    // that tail is cut off, so that the next spelling does not run into it.
    // The size of the file then.
    long long cut_unended_tail(int fd, long long size);
    // Appends a word that sorts after all others; len counts the NUL; with
    // keep nonzero the caller's text is used in place.  False when refused.
    bool add_sorted(const char* text, int len, int keep);
    // Word i of an unsorted list takes a copy of text.  i, or -1.
    int replace(int i, const char* text, EditFault& fault);
    // Word i of an unsorted list takes the spelling of word j.  i, or -1.
    int copy(int i, int j, EditFault& fault);

private:
    // A chain of chunks that spellings are copied into, freed as a whole.
    class TextStore {
    public:
        void start(long long firstChunk);
        void release();
        bool exists() const { return started_; }
        const char* copy(const char* text, size_t length);

    private:
        std::vector<std::unique_ptr<char[]>> chunks_;
        char* free_ = nullptr;
        size_t left_ = 0;
        size_t first_ = 0;
        bool started_ = false;
    };

    int start() const { return (flags_ & WL_ENTRY0) ? 1 : 0; }
    Word_ListOrder sort_order() const;
    // The order index as the identity over all words, sorted from start().
    void sort_all();
    // The key that a search compares: the text, or its lower-cased copy in
    // the work buffer for a case-insensitive list.
    const char* search_key(const char* text);
    void append_to_file(int index, const char* spelled, AddNote& note);

    growable_array<const char*> entries_;  // spellings by word index
    const int* offsets_ = nullptr;         // else the caller's offsets into base_
    int offsetCount_ = 0;
    const char* base_ = nullptr;
    TextStore store_;
    std::unique_ptr<char[]> fileBuffer_;  // file contents, or the list's copy of a buffer
    growable_array<int> order_;           // the caller's 32-bit map, or the list's own
    std::string spellingsFile_;
    std::string mapFile_;
    unsigned flags_ = 0x80000000u;
    int (*compare_)(const char*, const char*) = nullptr;
    int hasOrder_ = 0;
    int fileWords_ = 0;
    // Bytes of the bound file through its last NUL, and its size, as the
    // list last read or wrote it.
    long long fileWhole_ = 0;
    long long fileSize_ = 0;
    int cursor_ = -1;
    // Lower-cased search keys; an iterator's key may point into any of them,
    // so a buffer outgrown is kept until the list goes.
    std::vector<std::unique_ptr<char[]>> workBuffers_;
    size_t workSize_ = 0;
};

#endif
