// Alternates: what else could have been said in a stretch of an utterance.
//
// The utterance's alternates file holds word and phrase hypotheses with
// their times and scores.  AltMap::Get_List reads it, glues hypotheses
// whose times meet into chains that cover a time window, keeps the best 16
// candidate phrases, and returns them after the recognised words
// themselves as runs of _SM_WORD records with phrase boundaries.
//
// The file is text, one hypothesis a line, fields separated by blanks:
//   word line:   start end n  (spelling [~second~] score) x n
//   phrase line: -99 end-of-last n start-of-first
//                (spelling [~second~] score [time]) x n
// where a time after every word but the last is the end of this word and
// the start of the next (>= 0), or -e: this word ends at e and the next
// word's start follows.  A spelling may be enclosed in tildes to hold
// blanks ("~~" inside stands for one tilde) and may begin with a flag
// prefix (see stripFlag).  A time point t covers [t, t]; a word covers its
// start to its end inclusive.
//
// The file is untrusted: a line longer than 1022 characters is skipped
// whole (with a warning in the engine log) and the rest of the file read;
// a line whose fields do not hold what its counts promise is skipped;
// reading stops after ALT_HYPOTHESES_MAX hypotheses, and a search after
// 4,000,000 nodes as after ALT_CHAIN_LIMIT chains.
#ifndef KADO_ENGINE_ALTMAP_H
#define KADO_ENGINE_ALTMAP_H

#include <cstdio>
#include <vector>

#include "corvane.h"
#include "growable_array.h"

class TagMap;
struct _SM_WORD;

// The longest line of an alternates file, in characters.
const int ALT_LINE_MAX = 1022;
// Words of one chain (silences not counted) and of one phrase.
const int ALT_PHRASE_WORDS = 20;
// Alternative slots, and phrases returned (the recognised words first).
const int ALT_SLOTS = 16;
// Result words and phrase boundaries kept by the map.
const int ALT_RESULT_WORDS = 340;
const int ALT_RESULT_INDICES = 18;
// Chains handed to the collector before a query stops searching.
const int ALT_CHAIN_LIMIT = 31999;
// Hypotheses (words and phrases) one query reads from a file; reading
// stops there, with a warning.
const int ALT_HYPOTHESES_MAX = 100000;
// The widest time window a query accepts (time points).
const int ALT_WINDOW_MAX = 1 << 24;

// One hypothesised word.
struct altWord {
    const char* text;    // in the map's pool
    const char* second;  // in the pool, or null: returned as the sounds-like
    int score;
    int flag;  // the value of the spelling's flag prefix
    int start;
    int end;
};

// One phrase; a silence is a one-word phrase.
struct altphrase {
    altWord words[ALT_PHRASE_WORDS];
    int count;
    int score;
};

// One step of a glued chain.
struct AltNode {
    altWord* word;
    AltNode* previous;  // the chain's preceding word, null at its start
    AltNode* below;     // the next node down the search stack
    int references;     // nodes that extend this one
    int length;         // non-silence words up to and including this one
};

// Copies of the spellings of one query: chunks chained together, restarted
// at every query.
class AltStringPool {
public:
    AltStringPool() = default;
    ~AltStringPool();
    AltStringPool(const AltStringPool&) = delete;
    AltStringPool& operator=(const AltStringPool&) = delete;

    // A copy of n bytes and a NUL; null when no memory is left.
    const char* copy(const char* text, int n);
    // Starts again at the first chunk; with release_all, the other chunks
    // are freed.
    void restart(bool release_all);
    int chunkCount() const { return (int)chunks_.size(); }

private:
    struct Chunk {
        char* bytes;
        int size;
    };
    std::vector<Chunk> chunks_;
    int current_ = 0;  // the chunk being filled
    int used_ = 0;     // bytes used in it
};

class AltMap : public Corvane {
public:
    AltMap();
    ~AltMap() override;
    AltMap(const AltMap&) = delete;
    AltMap& operator=(const AltMap&) = delete;

    // The alternatives of the words tagged `tags` (word index in bits
    // 0-15) over the window left start .. right end, whose first word
    // starts in [left start, left end] and whose last word ends in
    // [right start, right end].  0 with phrase count, indices (phrase k is
    // words[indices[k]] .. words[indices[k+1] - 1]; phrase 0 the tagged
    // words), word count and words, which stay the map's until its next
    // query; -1 (outputs null and 0) for an inconsistent window
    // (DRQAE0002W), a file that cannot be opened (DRQAE0004W) or no memory
    // (DRQAE0001W).
    int Get_List(const char* path, int left_start, int left_end, int right_start, int right_end,
                 TagMap* tag_map, int tag_count, const int* tags, int* phrase_count, int** indices,
                 int* word_count, _SM_WORD** words);

    // The flag prefix of a spelling: decoded and removed from *text (which
    // moves past it); the value, 0 without a prefix.  A first byte 1: 0xFFFF
    // minus the next two bytes as a big-endian number; bytes 0x10-0x1F: four
    // bits each, lowest first; any other first byte 2 to 15: itself.
    static int stripFlag(const char*& text);

    // The search's steps (exposed for the benchmark and the tests).
    void setSilenceWord();
    void setEndNodeStack(int mode);
    void gluePhrase(int mode);

    // Counters of the last query.
    int line_number = 0;
    int node_number = 0;
    int phrases_tried = 0;
    int alts_ind = -1;  // the last alternative slot used
    int query_number = 0;
    const altphrase* slots() const { return alts_; }
    const AltStringPool& pool() const { return pool_; }

    // Prepares a search over the words and phrases given (without a file):
    // the window, the entries and the marks; for the benchmark.
    bool prepare(int left_start, int left_end, int right_start, int right_end);
    growable_array<altphrase> tempPhrases{64};
    growable_array<altWord> tempWords{256};
    void markTime(int start, int end);
    void clearSearch();

    // The gluing of a prepared search: phrases, then words and phrases.
    void search();
    // The index of the entries by start time, which the gluing looks up
    // (search builds it; after changing the entries, call it again).
    void orderByStart();

private:
    void readFile(std::FILE* file, const char* path);
    bool readLine(const char* line);
    bool parseWords(const char* fields, int n, bool phrase, int* first_start, int last_end);
    bool keepWord(altWord& w);
    void sortSlots();
    int startOf(bool phrase, int index) const;
    void startingAt(const std::vector<int>& order, int t, bool phrase, int& from, int& to) const;
    AltNode* newNode(altWord* word);
    AltNode* extend(AltNode* node, altWord* word);
    void addOnTop(AltNode* node);
    void deleteNode(AltNode* node);
    void retrievePhrases(AltNode* q);
    void storeCandidate(altWord* const* chain, int first, int last);
    void buildResult(TagMap* tag_map, int tag_count, const int* tags);
    void listSlots();
    static int lexemeFlag(const char* vocab, const char* word);
    bool addResultWord(int tag, int value, int score, const char* spelling, const char* text);
    void logPrint();

    std::vector<unsigned char> marks_;
    altphrase alts_[ALT_SLOTS];
    AltNode* head_ = nullptr;
    std::vector<AltNode*> free_nodes_;
    AltStringPool pool_;
    _SM_WORD* words_ = nullptr;
    int* indices_ = nullptr;
    int result_words_ = 0;
    int result_phrases_ = 0;
    int left_start_ = 0;
    int left_end_ = 0;
    int right_start_ = 0;
    int right_end_ = 0;
    // The fields of the line being read, before they are kept.
    std::vector<altWord> line_words_;
    // Entry indices of tempWords and tempPhrases by start time.
    std::vector<int> word_order_;
    std::vector<int> phrase_order_;
    char line_text_[2 * (ALT_LINE_MAX + 2)];
};

#endif
