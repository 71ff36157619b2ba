// The server's word lists: word spellings with stable indices, searched
// exactly or by prefix, walked in sort order, extended and saved, over the
// word-list core that the library's lists share (word_list_core.h: flags,
// iterator, sort).
//
// A spellings buffer given to a list ends with 0 when it is plain, with 1
// when it is scrambled; a scrambled buffer is read through an unscrambled
// copy.  Texts handed out point into the list's or the caller's storage and
// stay valid until the list is destroyed.
#ifndef KADO_ENGINE_WORDLST_H
#define KADO_ENGINE_WORDLST_H

#include "corvane.h"
#include "growable_array.h"
#include "word_list_core.h"

class SessionLog;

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
    // Refusals of the buffer form.
    enum BufferRefusal {
        WL_NO_BUFFER = -2,
        WL_FILE_GIVEN = -3,  // WL_FILE among the flags
        WL_BAD_END = -4,     // the last byte is neither 0 nor the scrambled mark 1
        WL_BAD_LAYOUT = -5,  // bad offsets, count or map
    };
    // List over the caller's spellings buffer (never written).  The number
    // of words; -1 already initialised; or a BufferRefusal.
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
    void message(int number, const char* text, const char* routine, const char* file);
    void saveAdded();

    WordListCore core_;
    SessionLog* session_;
    char name_[20];
};

#endif
