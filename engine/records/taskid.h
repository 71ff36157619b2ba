// Task records.
//
// A task is a named recognition set-up of one language: its record
// "<task>.tid" in the language's "tasks" directory says which language it
// belongs to ([Info] Language), how it is described, its alphabet, its
// acoustic-id record ([Files] Acoustic-ID, "models/<id>.aid" of the
// language), its static vocabularies and a few attribute switches.  Topics
// are records of the same form in the language's "topics" directory; a
// topic names the task it is preferred for ([Info] Preferred).  Taskid
// finds these records and answers questions about them; it writes nothing.
//
// A directory argument is the tasks or topics directory that holds the
// record (as Exists gives it).  Ids taken from callers or from records (task
// ids, acoustic ids, static vocabulary names) must name one directory entry
// and are otherwise refused like a missing record; a translations file named
// by a task may lie anywhere inside the language directory, not beyond it.
// Answers are handed out in buffers of each operation (shared by every
// Taskid, overwritten by its next call); a value longer than 511
// characters is cut, a path that would not fit is refused.
#ifndef KADO_ENGINE_TASKID_H
#define KADO_ENGINE_TASKID_H

#include <cstdint>

#include "corvane.h"
#include "growable_array.h"

class ShortLst;
class StrLst;

// Bits of Taskid::Query_Attributes.
const unsigned int TASK_CONTINUOUS = 1;
const unsigned int TASK_NUMBER_FORMATTING = 2;
const unsigned int TASK_DICTATION = 4;

class Taskid : public Corvane {
public:
    Taskid() = default;
    ~Taskid() override = default;

    // Looks for the record of `task` in the tasks (topic non-zero: topics)
    // directory of every installed language in listing order, or of
    // `language` alone when it is not empty.  1 with that directory in
    // `out`; 0 with `out` empty when no language has it (or unchanged when
    // the languages cannot be listed).
    int Exists(const char* task, const char* language, char*& out, int topic);

    // [Info] Language, Description, Preferred and [Files] Acoustic-ID: 0
    // with the value in `out` (empty when the tag is absent), or -1 with
    // `out` unchanged when the record cannot be opened.
    int Query_Language(const char* task, const char* directory, char*& out);
    int Query_Description(const char* task, const char* directory, char*& out);
    int Query_Preferred(const char* task, const char* directory, char*& out);
    int Query_AcousticID(const char* task, const char* directory, char*& out);
    // [Info] Alphabet, replaced by [Prototypes] Alphabet of the task's
    // acoustic-id record when that has one.  The acoustic id is [Files]
    // Acoustic-ID, else the first word (after its first character) of the
    // first line of the translations file.  0, or -1 when the record cannot
    // be opened or no acoustic id is found; `out` holds the alphabet found
    // either way.
    int Query_Alphabet(const char* task, const char* directory, char*& out);
    // The TASK_ bits: continuous when [Attributes] Continuous is present or
    // the id begins with "c", number formatting when Number_Formatting is,
    // dictation when Dictation is exactly "TRUE" (or, without Dictation,
    // when [Static Vocabularies] text is present).  0, or -1 with `bits`
    // unchanged when the record cannot be opened.
    int Query_Attributes(const char* task, const char* directory, unsigned int& bits);
    // The sample rate of the task's acoustic-id record, brought down by
    // those of its static vocabularies, else the one the translations
    // file names; 0 when none says.  0, or -1 when the record or a static
    // vocabulary cannot be opened.
    int Query_SampleRate(const char* task, const char* directory, int16_t& rate);
    // Raises `rate` to the largest PCMrate of the record's stanzas whose
    // names begin with "Prototypes".  0, or -1 when it cannot be opened.
    int GetAidRate(const char* path, int16_t& rate);
    // 0 when the record cannot be opened or [Info] Display is exactly
    // "False", else 1.
    int Displayable(const char* task, const char* directory);
    // The tasks (topics) directory of a language, and the path of a record
    // in it: 0, or -1 with `out` null for a refused name.
    int Map_To_Directory(const char* language, char*& out, int topic);
    int Map_To_Tdes_File(const char* task, const char* language, char*& out, int topic);
    // Lists the displayable tasks of the language `name` (all languages
    // when it is empty) or, with `topic`, the topics of the language of the
    // task `name`: id, language, description and alphabet of each ("?"
    // for an empty answer), the sample rate when `rates` is given, and for
    // tasks their attribute bits.  Topics preferred for the task come
    // first, `count` giving their number.  The lists are given initialised.
    // 0; 61 when a list cannot grow (the attribute array too, also when
    // it holds borrowed items); 62 when the task of the topics is not
    // found.
    int List(const char* name, StrLst& tasks, StrLst& languages, StrLst& descriptions,
             StrLst& alphabets, ShortLst* rates, growable_array<unsigned int>& attributes,
             int& count, int topic);
};

#endif
