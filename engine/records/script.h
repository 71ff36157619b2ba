// Enrollment scripts.
//
// An enrollment script is the list of sentences a user reads aloud to
// enroll: a stanza file "<script>.scr" in the "scripts" folder of a
// language directory (language.h).  Stanza "script" holds its descriptive
// keys ("version", "display", "type", "shell", "program", "description",
// "alphabet", "language", "sentences", "increment"), "monitor" its task,
// "required" and "estimated" its space figures, and one stanza per
// utterance, named by the utterance number in decimal, holds "text" (the
// sentence, words separated by blanks), "comment", and "tags" and "bounce"
// (one decimal number per word).
//
// Script files are data anyone with access to the tree may have written:
// values are cut to their buffers, numbers are read with range checks, at
// most one tag and one bounce number per word are kept, and a script or
// language name must name one directory entry (an empty name, "." or "..",
// or a name holding "/" or "\" is refused like a missing file).
//
// Texts are handed out in static buffers of each operation (512 bytes,
// 128 for the type and the task), overwritten by its next call; the path
// operations share the buffer of Map_To_Directory.  The lists handed out by
// Query_Utterance stay valid until its next call.
#ifndef KADO_ENGINE_SCRIPT_H
#define KADO_ENGINE_SCRIPT_H

#include "corvane.h"
#include "stanza.h"

class StrLst;
class ShortLst;
class LongLst;

// Type flags of a script's "type", by its first character ("b", "c", "i",
// "u") or its whole value ("m", "mb"); anything else 0.
enum ScriptTypeFlag {
    SCRIPT_TYPE_C = 32,
    SCRIPT_TYPE_I = 64,
    SCRIPT_TYPE_M = 128,
    SCRIPT_TYPE_B = 256,
    SCRIPT_TYPE_MB = 512,
    SCRIPT_TYPE_U = 1024,
};
int scriptTypeFlag(const char* type);

class Script : public Corvane {
public:
    Script() : script_("Script") {}
    ~Script() override = default;
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Opens "<directory>/<script>.scr" for the utterance queries (closing
    // a script open before): 0, or -1 after DRQAE0004W.
    int Open_For_Enroll(const char* script, const char* directory);
    // Closes the open script.  0.
    int Close_For_Enroll();
    // Utterance n of the open script: its word count, words, comment (null
    // without one), and per word a tag and a bounce number (-1 where the
    // script gives none).  0; -1 when no script is open; SCRIPT_NO_TEXT;
    // SCRIPT_NO_STORAGE after DRQAE0001W.
    enum UtteranceResult {
        SCRIPT_NO_TEXT = -2,     // the utterance has no "text"
        SCRIPT_NO_STORAGE = -3,  // storage cannot be had
    };
    int Query_Utterance(int n, int& count, char**& words, char*& comment, int*& tags, int*& bounce);

    // A text of "<directory>/<script>.scr": 0 with the value (empty when
    // absent), or -1 after DRQAE0004W when the file cannot be opened.
    int Query_Type(const char* script, const char* directory, char*& out);
    int Query_Monitor(const char* script, const char* directory, char*& out);
    int Query_Shell(const char* script, const char* directory, char*& out);
    int Query_Program(const char* script, const char* directory, char*& out);
    int Query_Description(const char* script, const char* directory, char*& out);
    int Query_Alphabet(const char* script, const char* directory, char*& out);
    int Query_Language(const char* script, const char* directory, char*& out);
    // [required] cep_multiplier, bsf_multiplier, fixed_space and
    // [estimated] recording_space, training_space, mic_on_space (0 when
    // absent or not a finite number): 0, or -1 after DRQAE0004W.
    int Query_Required(const char* script, const char* directory, double& cep, double& bsf,
                       double& fixed);
    int Query_Estimated(const char* script, const char* directory, double& recording,
                        double& training, double& mic_on);
    // [script] sentences and increment (0 when absent or out of range): 0,
    // or -1 after DRQAE0004W.
    int Query_Size(const char* script, const char* directory, int& sentences, int& increment);
    // 1 when the file opens, "version" is above 0 and "display" is absent
    // or not "false"; else 0.
    int Displayable(const char* script, const char* directory);

    // "<language directory>/scripts" and "<that>/<script>.scr": 0 with the
    // path, or -1 with `out` null for a refused name or a path too long.
    int Map_To_Directory(const char* language, char*& out);
    int Map_To_Script_File(const char* script, const char* language, char*& out);
    // 1 with the scripts directory when the language has the script, else
    // 0 with an empty text.
    int Exists(const char* script, const char* language, char*& out);
    // 1 with the scripts directory of the first installed language (in the
    // order of Language::List) that has the script, else 0 with an empty
    // text.
    int Exists(const char* script, char*& out);

    // The recordings of a script in `directory`: every file named
    // "<prefix>.<ddd>", ddd three decimal digits from 1 to `maximum`, adds
    // its number to `recorded` (sorted ascending at the end) and, when
    // `sizes` is given, its size in bytes to `sizes` (in directory order).
    // The script name is not used.  0, or 61 after DRQAE0001W.
    int Query_Recorded(const char* script, const char* prefix, const char* directory, int maximum,
                       LongLst& recorded, LongLst* sizes);
    // The displayable scripts of `language` (every installed language when
    // empty): name, language, description ("?" when empty) and sentence
    // count.  0; 106 when the language is not installed; 61 after
    // DRQAE0001W.
    int List(const char* language, StrLst& names, StrLst& languages, StrLst& descriptions,
             ShortLst& sizes);
    // The same with the task ("monitor" "taskid"; an empty task lets every
    // script pass), the type flag and the increment; counts above 32767 are
    // listed as 32767.  0; 106 after DRQAE0138W; 61 after DRQAE0001W.
    int List(const char* language, const char* task, StrLst& names, StrLst& descriptions,
             StrLst& languages, StrLst& tasks, ShortLst& flags, ShortLst& sizes,
             ShortLst& increments);

    void Log(int level) override;

private:
    int queryText(const char* script, const char* directory, const char* stanza, const char* tag,
                  char* buffer, size_t size, char*& out, const char* routine);
    int queryFractions(const char* script, const char* directory, const char* stanza,
                       const char* const tags[3], double* out[3], const char* routine);
    int listScripts(const char* language, const char* task, bool longForm, StrLst& names,
                    StrLst& descriptions, StrLst& languages, StrLst* tasks, ShortLst* flags,
                    ShortLst& sizes, ShortLst* increments);

    Stanza script_;
    int open_ = 0;
};

#endif
