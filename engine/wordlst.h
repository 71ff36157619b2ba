// Word lists: word spellings with stable indices, searched exactly or by
// prefix, walked in sort order, extended and saved.
//
// A list is built empty and filled, laid over a spellings file, or laid
// over a spellings buffer that the caller holds (spellings one after the
// other, each ended by a NUL; the last byte is 0 for a plain buffer, 1 for a
// scrambled one).  A sorted list is searched binarily, usually through a
// map that holds the word indices in sort order; an unsorted one linearly.
//
// Texts handed out point into the list's or the caller's storage and stay
// valid until the list is destroyed.
#ifndef KADO_ENGINE_WORDLST_H
#define KADO_ENGINE_WORDLST_H

#include <memory>
#include <string>
#include <vector>

#include "corvane.h"
#include "growable_array.h"

class SessionLog;

// Option flags of Initialize.
const int WL_GROWABLE = 0x01;     // Add allowed; room for 512 more words
const int WL_FILE = 0x02;         // bound to the spellings file (file form)
const int WL_ENTRY0 = 0x04;       // entry 0 left out of the order, compared last
const int WL_SORTED = 0x08;       // binary search (through the map when there is one)
const int WL_NOCASE = 0x10;       // compare case-insensitively
const int WL_CHECK_ORDER = 0x20;  // buffer form: re-sort an out-of-order buffer
const int WL_RESTART = 0x40;      // empty form: discard the earlier content
const int WL_UNKNOWN = 0x80;      // with WL_ENTRY0: entry 0 is the empty spelling
const int WL_EXTRA = 0x100;       // buffer form: an extra spelling as the last word

// The caller's search cursor.
struct Word_ListIterator {
    const char* key = nullptr;  // text last searched for
    int position = 0;           // position reached
    int ended = 0;              // nonzero after a search found nothing
    int first = -1;             // position of the first match, -1 for none
};

// What the sort compares: the spellings of word indices.
struct Word_ListOrder {
    const char* const* addresses;  // spellings by word index, or null
    const int* offsets;            // else offsets into base
    const char* base;
    const SessionLog* session;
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

class _Word_List : public Corvane {
public:
    // Not initialised; named by the first 19 characters of name; session
    // supplies the log identifier of the list's messages.
    _Word_List(const char* name, SessionLog* session);
    ~_Word_List() override;
    _Word_List(const _Word_List&) = delete;
    _Word_List& operator=(const _Word_List&) = delete;

    // Empty list for n words and a text arena of bytes.  0; -1 when already
    // initialised (and WL_RESTART not given on a list with an arena).
    int Initialize(int n, int bytes, int flags);
    // List over a spellings file.  The number of words; -1 already
    // initialised; -2 failure.
    int Initialize(const char* spellingsFile, int flags, const char* mapFile);
    // List over the caller's spellings buffer (never written).  The number
    // of words; -1 already initialised; -2 null buffer; -3 WL_FILE given; -4
    // bad last byte; -5 bad offsets, count or map.
    int Initialize(int nbytes, const char* buffer, int flags, int count, const int* offsets,
                   int mapBytes, const int* map, const char* extra);

    // Spelling of word i; null outside the list.
    const char* Get(int i) const;
    // With a text: the index of the first word spelled so, or -1.  With
    // null: the next word that still matches the iterator's key, or -1.
    int Find(Word_ListIterator& it, const char* text);
    // Adds a word (null: one more word with the spelling found last through
    // the iterator).  Its index, or -1.
    int Add(Word_ListIterator& it, const char* text);
    // Appends a word that sorts after all others (list with a map).  len
    // counts the NUL; with keep nonzero the caller's text is used in place.
    void AddSorted(const char* text, int len, int keep);
    // New spelling of word i of an unsorted list.  i, or -1.
    int Replace(int i, const char* text);
    // Word i takes the spelling of word j in an unsorted list.  i, or -1.
    int Copy(int i, int j);
    // Appends the indices of the words that begin with text, in sort order
    // (sorted list with a map only).
    void FindList(const char* text, growable_array<int>& out);
    // Starts a walk; the number of words.
    int Iterate();
    // The next word index of the walk (sort order with a map); -1 at the end.
    int Next();
    // Writes the list to the engine log (log type VOC).
    void LogList();

private:
    class Arena {
    public:
        void start(long long firstBlock);
        void release();
        bool exists() const { return started_; }
        const char* copy(const char* text, size_t length);

    private:
        std::vector<std::unique_ptr<char[]>> blocks_;
        char* next_ = nullptr;
        size_t left_ = 0;
        size_t first_ = 0;
        bool started_ = false;
    };

    bool initialised() const { return options_ >= 0; }
    int words() const { return offsets_ ? offsetCount_ : entries_.count; }
    const char* spelling(int i) const { return offsets_ ? base_ + offsets_[i] : entries_.items[i]; }
    int wordAt(int position) const { return hasMap_ ? map_.items[position] : position; }
    int start() const { return (options_ & WL_ENTRY0) ? 1 : 0; }
    Word_ListOrder order() const;
    void sortMap();
    void message(int number, const char* text, const char* routine, const char* file);
    void saveAdded();

    growable_array<const char*> entries_;
    const int* offsets_ = nullptr;  // the caller's offsets into base_
    int offsetCount_ = 0;
    const char* base_ = nullptr;
    Arena arena_;
    std::unique_ptr<char[]> fileBuffer_;  // file contents, or an unscrambled copy
    growable_array<int> map_;
    std::string spellingsFile_;
    std::string mapFile_;
    int options_ = (int)0x80000000u;
    int (*compare_)(const char*, const char*) = nullptr;
    SessionLog* session_;
    int hasMap_ = 0;
    int fileWords_ = 0;
    int cursor_ = -1;
    char name_[20];
};

#endif
