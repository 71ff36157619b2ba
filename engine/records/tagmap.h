// Tag maps: the words (tags) the decoder recognised in one saved utterance.
//
// A tag file is a stanza file beside the utterance's audio (the session's
// "tag" file of the utterance), one stanza per tag, named by the tag number
// in decimal ("1", "2", ...).  A tag holds its spelling ("spell", empty for
// a discarded tag), the vocabulary it came from ("vocab"), its sounds-like
// form ("soundslike"), its score ("score", read as a 16-bit signed number,
// so 70000 reads as 4464), a count ("count"), two arc numbers ("arc_info",
// "%d %d") and its times ("times": the range, the start, the pre-silence
// and the end, written "[%d %d] [%d %d %d] [0 %d 0] [%d %d %d]").
//
// TagMap reads and writes one such file.  Every operation answers -1 while
// no file is open; getters also answer -1 when the tag or its key is
// missing.  Tag files are read as untrusted: a tag number is 1 to
// TAG_NUMBER_MAX (the word number of a word tag is its low 16 bits), a value
// longer than TAG_VALUE_MAX characters is refused, numbers must be decimal
// and within the int range, and a "times" or "arc_info" text that does not
// hold all its numbers in its form is refused.  Getters write their outputs
// only when they answer 0; texts handed out belong to the map and stay
// valid until the file is closed.  Setters refuse what a getter would
// refuse, and texts that would break the file's lines.
//
// The decoder keeps the tag file of the utterance it is saving open in the
// global Tag_Setter, with the utterance in open_utterance.
#ifndef KADO_ENGINE_TAGMAP_H
#define KADO_ENGINE_TAGMAP_H

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "corvane.h"
#include "stanza.h"

// The largest tag number of a tag file.
const int TAG_NUMBER_MAX = 0xFFFF;
// The longest value of a tag file, in characters.
const int TAG_VALUE_MAX = 511;

class TagMap : public Corvane {
public:
    TagMap();
    ~TagMap() override;
    TagMap(const TagMap&) = delete;
    TagMap& operator=(const TagMap&) = delete;

    // -1 when a file is open, else the result of opening the stanza file at
    // path with mode (0 read-only): 0 when it is open.
    int Open_For_Query(const char* path, int mode);
    // As Open_For_Query, opening for writing, created or emptied.
    int Open_For_Update(const char* path);
    // 0 when nothing was open, else the result of closing (and writing back)
    // the stanza file; the map is closed afterwards.
    int Close_File();

    // 0 with the text of "vocab", "spell" or "soundslike" (`out` is set to
    // null first).
    int Get_Vocab(int tag, const char*& out);
    int Get_Spelling(int tag, const char*& out);
    int Get_SoundsLike(int tag, const char*& out);
    // The score as a 16-bit signed number.
    int Get_Score(int tag);
    // The count.
    int Get_Count(int tag);
    // 0 with the two numbers of "arc_info".
    int Get_Alloarc_Info(int tag, int& first, int& second);
    // 0 with the range, the start, the pre-silence, the end, or all of them.
    int Get_Range(int tag, int& from, int& to);
    int Get_Start(int tag, int& a, int& b, int& c);
    int Get_PreSilence(int tag, int& silence);
    int Get_End(int tag, int& a, int& b, int& c);
    int Get_Times(int tag, int& rangeFrom, int& rangeTo, int& start1, int& start2, int& start3,
                  int& silence, int& end1, int& end2, int& end3);
    // 0 with `out` 1 when the tag's spelling is empty (discarded), else 0.
    int Query_Discard(int tag, int& out);
    // 0 with the number of stanzas of the file.
    int Get_NumTag(int& out);
    // 0 with the number of tags 1 to the number of stanzas whose spelling
    // is not empty (and, with a vocabulary, whose "vocab" equals it).  A tag
    // whose spelling or vocabulary is missing or refused is not counted.
    int Get_NumSaved(int& out, const char* vocab);

    // 0 after setting "spell" or "soundslike" to text, "spell" to the empty
    // text, "count" to n, "arc_info" to the two numbers, or "times" to its
    // form; -1 for a refused tag or text; the stanza file's negative result
    // when it refuses the change (-3: the file was opened read-only).
    int Set_Spelling(int tag, const char* text);
    int Set_SoundsLike(int tag, const char* text);
    int Set_Discard(int tag);
    int Set_Count(int tag, int n);
    int Set_Alloarc_Info(int tag, int first, int second);
    int Set_Times(int tag, int rangeFrom, int rangeTo, int start1, int start2, int start3,
                  int silence, int end1, int end2, int end3);
    // Sets "spell", "vocab", "times" and "score" in this order; the first
    // refusal ends it with that result.
    int Define_Tag(int tag, const char* spelling, const char* vocab, int rangeFrom, int rangeTo,
                   int start1, int start2, int start3, int silence, int end1, int end2, int end3,
                   int16_t score);

    // The utterance whose tag file Tag_Setter holds open, -1 when none.
    int open_utterance = -1;

private:
    int open(const char* path, int mode);
    const char* value(int tag, const char* key);
    bool numbers(int tag, const char* key, const char* form, int* out);
    // 0 with the numbers of the tag's "times" at the given places (in the
    // order of the read form) written to their outputs; -1 writes none.
    int times(int tag, std::initializer_list<std::pair<int, int*>> fields);
    int text(int tag, const char* key, const char*& out);
    int set(int tag, const char* key, const char* text);
    int setTimes(int tag, const int (&times)[9]);

    Stanza file_{"Tag Mapper's Stanza File"};
    int open_ = 0;
};

// The decoder's tag map, kept for the whole run.
extern TagMap Tag_Setter;

#endif
