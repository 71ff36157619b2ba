// Word_List: the recognition library's list of spellings, a numbered
// collection of NUL-terminated strings that is searched by text, walked in
// sorted order and, when growable, extended.  The baseform transducer keeps
// its phone names in one, the baseform pools their spellings, the stack
// decoder's vocabularies their words.
//
// A list is built empty with a text store of its own, over a caller's
// buffer of spellings (package data, never copied and never written), or
// from a spellings file.  Each word is known by its index, the order in
// which it was placed in the list; a sorted list also keeps an order index,
// the word indexes in sort order, so that words keep their index when others
// are inserted before them.  Several words may share one spelling; a search
// finds the first of them in sort order and the following ones one by one.
//
// The flags, the search position Word_ListIterator and the growable array
// are those of the word-list core (word_list_core.h), which the server's
// list shares.  Messages go to the library's default logger; the results
// tell the caller.
#ifndef KADO_WORDLST_KADO_H
#define KADO_WORDLST_KADO_H

#include "growable_array.h"
#include "word_list_core.h"

class Word_List {
public:
    // Not initialised; named by at most 19 characters of name in messages.
    explicit Word_List(const char* name);
    ~Word_List();
    Word_List(const Word_List&) = delete;
    Word_List& operator=(const Word_List&) = delete;

    // An empty list for words words and bytes bytes of text (with
    // WL_GROWABLE 512 spare words and bytes/4 + 512 spare bytes).  0; -1 when
    // the list is initialised already and WL_RESTART is absent or it has no
    // text store.
    int Initialize(int words, int bytes, int flags);
    // A list over the caller's length bytes of NUL-separated spellings, with
    // an optional table of count offsets into them and an optional map of
    // 2 or 4 bytes a word that gives the sort order.  The buffer, offsets
    // and a 4-byte map must outlive the list.  The number of words; -1
    // initialised already; -2 null buffer; -3 WL_FILE given; -4 last byte
    // neither 0 nor 1, or fewer spellings than count or an offset outside
    // the buffer; -5 a map of the wrong size or with an entry that is no
    // word index.  A last byte 1 counts as the final NUL.
    int Initialize(int length, const char* buffer, int flags, int count, const int* offsets,
                   int mapBytes, const int* map);
    // A list from a spellings file (WL_FILE: words added later are appended
    // to it).  The number of words; -1 initialised already; -2 the file
    // cannot be read.
    int Initialize(const char* path, int flags, const char* mapPath);

    // With a text: the index of the first word spelled so in sort order, or
    // -1.  With null: the next word with the iterator's key, or -1.
    int Find(Word_ListIterator& it, const char* text);
    // Adds a word (null: one more word sharing the spelling at the
    // iterator); sorted lists insert it at the iterator's search position.
    // Its index, or -1.
    int Add(Word_ListIterator& it, const char* text);
    // Appends a word that the caller knows to sort after all others; length
    // counts the NUL; with keep nonzero the text is used in place.
    void AddSorted(const char* text, int length, int keep);
    // Unsorted lists: entry to takes the spelling of entry from.  to, or -1.
    int Copy(int to, int from);
    // Unsorted lists with a text store: entry index takes a copy of text.
    // index, or -1.
    int Replace(int index, const char* text);
    // Spelling of word index; null outside the list.
    const char* Get(int index) const;
    // Starts a walk in sort order; the number of words.
    int Iterate();
    // The next word index of the walk; -1 at the end.
    int Next();
    // Appends to out the indexes of the words whose spelling begins with
    // the bytes of prefix, in sort order (lists with an order index only).
    void FindList(const char* prefix, growable_array<int>& out);

    // Words the word table holds before it grows.
    int Capacity() const { return core_.capacity(); }

private:
    WordListCore core_;
    char name_[20];
};

#endif
