// Spelling lookup against a spelling-tree file, without loading the list.
//
// The tree file holds an index by first letter and, per first letter, a
// front-coded subtree of the words in byte order.  One subtree at a time is
// read into memory, on demand.  A tree may name, for each word, the offset
// of its baseform record (one length byte, the phones and, in version -4, a
// NUL-terminated text) in a second file, the baseform file.
//
// Tree file (machine byte order):
//   int16 version (-2 no baseforms, -3 baseform offsets, -4 offsets whose
//   records carry a text), int16 N, uint8 F (first letter with an index
//   entry), uint8 L (marker cap), int32 index[N] (absolute offsets; the
//   subtree of letter c runs from index[c - F] to index[c - F + 1]).
// A subtree: marker bytes m (1 <= m <= L) followed by E offset bytes (4, or
// 0 in version -2) and the word's characters (bytes above L) from position
// m on.  The E bytes after the marker that ends a word hold the offset of
// that word's record (0: none).
//
// Every index pair, scan and record is checked against what was read: a
// pair outside the file or reversed, or a record text without its NUL, is
// refused as bad data (DRQAE0009W).
#ifndef KADO_ENGINE_SPELLCHECK_H
#define KADO_ENGINE_SPELLCHECK_H

#include <cstdint>
#include <cstdio>

#include "corvane.h"
#include "growable_array.h"
#include "strlst.h"

class SpellCheck : public Corvane {
public:
    static const int kPathLimit = 4096;
    static const int kRecordSize = 181;       // version -4 records
    static const int kShortRecordSize = 100;  // other versions

    SpellCheck();
    ~SpellCheck() override;
    SpellCheck(const SpellCheck&) = delete;
    SpellCheck& operator=(const SpellCheck&) = delete;

    // The results of Open.
    enum OpenResult {
        OPENED = 0,
        OPEN_ALREADY = 1,
        OPEN_NO_TREE = 2,  // the tree file cannot be opened (or its path is too long)
        OPEN_SHORT_HEADER = 3,
        OPEN_BAD_INDEX = 4,     // a short or invalid index
        OPEN_NO_BASEFORMS = 5,  // the baseform file cannot be opened (or its path is too long)
        OPEN_BAD_VERSION = 99,
    };
    // An OpenResult.
    int Open(char const* treePath, char const* baseformPath);
    // 1 when the subtree of letter is in the buffer, 0 otherwise.
    int LoadSubtree(char letter);
    // The baseform (length byte and phones) of spelling; the empty baseform
    // when the tree holds none for it; null when it is not listed.  Valid
    // until the next Match.
    unsigned char const* Match(char const* spelling);
    // The next baseform of the spelling last found, or null.
    unsigned char const* Match();
    // Adds to out the listed words that begin with prefix, in order,
    // skipping those in known, until known's count and the words added
    // reach max.  1 done; 0 when the prefix's letter has no readable
    // subtree or out refuses a word.
    int AutoComplete(char const* prefix, int max, growable_array<char const*>& known, StrLst& out);
    void Close();

    // Version -4: the text after the phones of the last record read (null
    // when empty).
    char const* RecordText() const { return recordText_; }
    bool IsOpen() const { return open_ != 0; }

private:
    const unsigned char* baseformAt(long markerPos, const char* spelling, bool again);
    const unsigned char* readRecord(int32_t offset, const char* spelling, bool again);
    int32_t offsetAfter(long markerPos) const;
    long siblingAt(long q, long d) const;
    void message(int number, const char* text, const char* routine, const char* path);

    char treePath_[kPathLimit + 1];
    char baseformPath_[kPathLimit + 1];
    int32_t open_ = 0;
    FILE* tree_ = nullptr;
    FILE* baseforms_ = nullptr;
    int32_t* index_ = nullptr;
    int16_t version_ = 0;
    uint8_t firstLetter_ = 0;
    uint8_t markerCap_ = 0;
    int32_t offsetSize_ = 0;
    unsigned char* subtree_ = nullptr;
    int32_t capacity_ = 0;
    uint8_t loadedLetter_ = 0;
    unsigned char record_[kRecordSize];
    char* recordText_ = nullptr;
    long continuation_ = -1;  // position in the subtree; -1 none

    int16_t entries_ = 0;    // N
    long treeSize_ = 0;      // bytes of the tree file
    long loadedLength_ = 0;  // bytes of the loaded subtree (before the stop byte)
};

#endif
