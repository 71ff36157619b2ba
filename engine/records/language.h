// Language records.
//
// A language is a directory under "langs" in the read-only data tree
// (SPCH_RO), holding the language file "<language>.lid" (stanza "Info" with
// "Codepage" and "Description") and the subdirectories "models" and
// "newuser".  Language maps a language name to these directories, reads the
// code page and lists the installed languages.  Without SPCH_RO the paths
// are relative to the current directory ("langs/<language>", with the
// language file under "./langs").
//
// The directories are handed out in a static buffer of each operation
// (Exists shares that of Map_To_Directory), overwritten by its next call.
// A language name must name one directory entry: an empty name, "." or
// "..", or a name holding "/" or "\" is refused (no directory, the code
// page of a missing language file), and so is a path that would not fit
// its buffer.
#ifndef KADO_ENGINE_LANGUAGE_H
#define KADO_ENGINE_LANGUAGE_H

#include "corvane.h"

class StrLst;

class Language : public Corvane {
public:
    Language() = default;
    ~Language() override = default;

    // The language, models and new-user directories: 0 with the path in
    // `out`, or -1 with `out` null for a refused name.
    int Map_To_Directory(const char* language, char*& out);
    int Map_To_Models(const char* language, char*& out);
    int Map_To_New_User(const char* language, char*& out);
    // The code page of the language file's "Codepage": 850 when the file or
    // the tag is missing, 0 when it is not a number.  0.
    int Query_Codepage(const char* language, unsigned int& out);
    // Empties the lists given (null ones are skipped) and adds, for every
    // language directory (only `filter` when one is given): its name, its
    // directory and its description (empty without one).  0, or 61 when a
    // list cannot take an entry.
    int List(StrLst* names, StrLst* directories, StrLst* descriptions, const char* filter);
    // 1 with the language directory in `out` when it exists, else 0 with
    // `out` null.
    int Exists(const char* language, char*& out);

    void Log(int level) override;
    void Display(int level);
};

#endif
