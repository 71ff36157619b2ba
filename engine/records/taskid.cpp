// Task records.
#include "taskid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "filelist.h"
#include "language.h"
#include "logfile.h"
#include "nlsfunc.h"
#include "records.h"
#include "server_text.h"
#include "stanza.h"
#include "strlst.h"

namespace {

// Finds task and topic records (.tid stanza files) in the language directories and reads texts,
// attribute bits and sampling rates out of them. Exists and Map_To_Directory give the directory
// that the queries take beside the task name, and each query opens the record afresh. List
// combines these steps over the installed languages that pass its filter. Text answers point into
// the static buffers declared here, one for each kind of answer, so repeating a query overwrites
// its earlier answer, and calls from several threads would share the buffers.
char acousticIdValue[kValueBuffer];
char preferredValue[kValueBuffer];
char taskDescription[kValueBuffer];
char taskLanguage[kValueBuffer];
char taskAlphabet[kValueBuffer];
char directoryValue[kValueBuffer];
char tdesValue[kValueBuffer];
char existsValue[kPathBuffer];

// The first line of a translations file: at most this many characters.
const size_t kAlphabetLine = 19;
const size_t kRateLine = 79;
// Separators of the words of a translations file's first line.
const char kWordSeparators[] = " \t\r\n";

const char* subdirectory(int topic) { return topic ? "topics" : "tasks"; }

// The record "<directory>/<task>.tid" into path.
bool recordPath(char (&path)[kPathBuffer], const char* directory, const char* task)
{
    // The name is checked before it goes into a path, so a refused one never reaches the file
    // system and leaves path untouched.
    if (directory == nullptr || !isEntryName(task)) return false;
    return formatPath(path, sizeof(path), "%s/%s.tid", directory, task);
}

// Opens the record read-only; false after DRQAE0004W of routine.
bool openTaskRecord(Stanza& file, const char* directory, const char* task, const char* routine)
{
    char path[kPathBuffer];
    if (!recordPath(path, directory, task)) {
        // The message names the task here, since there may be no usable path to show.
        fileOpenMessage(routine, task);
        return false;
    }
    if (file.open(path, 0) != 0) {
        fileOpenMessage(routine, path);
        return false;
    }
    return true;
}

// The four queries of one tag.
int queryTag(const char* task, const char* directory, const char* stanza, const char* tag,
             char (&buffer)[kValueBuffer], char*& out, const char* routine)
{
    Stanza file(routine);
    if (!openTaskRecord(file, directory, task, routine)) return -1;
    // Copied into the static buffer because the record closes when file goes out of scope, and the
    // answer has to outlive it. On the failure return above, out is left alone, so a caller that
    // ignores the result must preset it, as List does with null.
    copyValue(buffer, sizeof(buffer), file.Get(stanza, tag));
    out = buffer;
    return 0;
}

// Whether a relative path taken from the tasks directory stays inside the
// language directory (one level up at most).
bool staysInLanguage(const char* relative)
{
    if (relative == nullptr || *relative == '\0' || *relative == '/') return false;
    // Counts levels from the starting directory: a name adds one, ".." takes one off, and "." or a
    // doubled slash changes nothing. "../models/a" goes -1, 0, 1 and passes; "../../a" reaches -2
    // and is refused. The test runs at each "..", so names later in the path cannot make up for a
    // climb that went too high.
    int depth = 0;
    const char* part = relative;
    while (*part != '\0') {
        size_t n = std::strcspn(part, "/");
        if (n == 2 && part[0] == '.' && part[1] == '.') {
            if (--depth < -1) return false;
        } else if (n > 0 && !(n == 1 && part[0] == '.')) {
            ++depth;
        }
        part += n;
        if (*part == '/') ++part;
    }
    return true;
}

// The first line of a regular file, at most `most` characters, into
// line; false when there is none.
bool readFirstLine(const char* path, char* line, size_t most)
{
    // O_NONBLOCK keeps the open from waiting on a named pipe that has no writer; the fstat below
    // then turns away whatever is not a regular file before a byte is read.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        do
            got = ::read(fd, line, most);
        while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got <= 0) return false;
    // line needs most + 1 bytes, since a full read puts the terminator at line[most]. An empty
    // file has already been answered with false, while a file that starts with a newline gives
    // true and an empty line. A longer first line is cut.
    line[got] = '\0';
    line[std::strcspn(line, "\n")] = '\0';
    return true;
}

// The first word of text, or null.
char* firstWord(char* text)
{
    text += std::strspn(text, kWordSeparators);
    if (*text == '\0') return nullptr;
    // Works in place: the separator after the word is overwritten, so the returned text ends there
    // and lives only as long as the caller's line.
    text[std::strcspn(text, kWordSeparators)] = '\0';
    return text;
}

// The acoustic-id record of `id` in the language's models directory.
bool aidPath(char (&path)[kPathBuffer], const char* languageDir, const char* id)
{
    return isEntryName(id) && formatPath(path, sizeof(path), "%s/models/%s.aid", languageDir, id);
}

// The messages of an acoustic-id list of Taskid::Query_SampleRate that
// cannot be set up or grow.
void aidListFailure(const char* trace)
{
    storageMessage("Taskid::Query_SampleRate", "aid_list");
    engineTrace("    %-24s %s\n", "Taskid::Query_SampleRate: Error!", trace);
}

bool listHolds(StrLst& list, const char* text)
{
    for (int i = 0; i < list.Size(); ++i)
        if (std::strcmp(list.Member(i), text) == 0) return true;
    return false;
}

// The lists of Taskid::List that live from call to call.
struct KeptLists {
    StrLst upTopics, upLanguages, upDescriptions, upAlphabets;
    StrLst languageNames, languageDirs;
    bool ready = false;

    bool setUp()
    {
        // ready turns true only when all six lists are set up, so after a failure the next call
        // tries again. Later calls empty the four lists that collect topics, or those of the
        // previous call would come back.
        if (ready) {
            for (StrLst* list : {&upTopics, &upLanguages, &upDescriptions, &upAlphabets})
                list->Clear();
            return true;
        }
        ready = upTopics.Initialize(16, 16) == 0 && upLanguages.Initialize(16, 8) == 0 &&
                upDescriptions.Initialize(16, 32) == 0 && upAlphabets.Initialize(16, 8) == 0 &&
                languageNames.Initialize(8, 8) == 0 && languageDirs.Initialize(8, 64) == 0;
        return ready;
    }
};

// One list of Taskid::List with the names its failure reports.
struct NamedList {
    // Borrowed, not owned: it points to a list of List's caller or to one in KeptLists.
    StrLst* list;
    const char* name;   // of DRQAE0001W
    const char* trace;  // of the trace line
};

// Appends text; false after the messages of a list that cannot grow.
bool append(const NamedList& target, const char* text)
{
    if (target.list->Add(text) == 0) return true;
    storageMessage("Taskid::List", target.name);
    engineTrace("    %-24s %s\n", "Taskid::List: Error!", target.trace);
    return false;
}

// The task id of a listed file: its name up to the first ".".
bool idOfFile(const char* file, char (&id)[kValueBuffer])
{
    // The first dot ends the id, so "digits.tid" and "digits.old.tid" both give "digits". A name
    // that starts with a dot has no id, and one too long for the buffer is refused rather than
    // cut, since a cut id would name another record.
    size_t n = std::strcspn(file, ".");
    if (n == 0 || n >= sizeof(id)) return false;
    std::memcpy(id, file, n);
    id[n] = '\0';
    return true;
}

}  // namespace

// Walks the directories of the languages that pass the filter, and the first one that holds the
// record wins. out receives that directory, not the path of the record. The answer is 1 for found
// and 0 otherwise, unlike the 0 and -1 of the queries.
int Taskid::Exists(const char* task, const char* language, char*& out, int topic)
{
    // Kept apart from the lists of List, which calls this method while it walks its own.
    static StrLst names;
    static StrLst directories;
    static bool ready = false;
    if (!ready) {
        if (names.Initialize(8, 8) != 0 || directories.Initialize(8, 64) != 0) return 0;
        ready = true;
    }
    Language languages;
    const char* filter = language != nullptr && *language != '\0' ? language : nullptr;
    if (languages.List(&names, &directories, nullptr, filter) != 0) return 0;
    // Emptied before the search, so a task that is not found gives an empty text; the returns
    // above leave out untouched.
    existsValue[0] = '\0';
    out = existsValue;
    if (!isEntryName(task)) return 0;
    const char* sub = subdirectory(topic);
    for (int i = 0; i < directories.Size(); ++i) {
        char path[kPathBuffer];
        if (!formatPath(path, sizeof(path), "%s/%s/%s.tid", directories.Member(i), sub, task))
            continue;
        struct stat status;
        if (stat(path, &status) != 0) continue;
        // The next call of Exists overwrites this buffer, so the directory must be used or copied
        // before then.
        if (formatPath(existsValue, sizeof(existsValue), "%s/%s", directories.Member(i), sub))
            return 1;
    }
    return 0;
}

int Taskid::Query_Language(const char* task, const char* directory, char*& out)
{
    return queryTag(task, directory, "Info", "Language", taskLanguage, out,
                    "Taskid::Query_Language");
}

int Taskid::Query_Description(const char* task, const char* directory, char*& out)
{
    return queryTag(task, directory, "Info", "Description", taskDescription, out,
                    "Taskid::Query_Description");
}

int Taskid::Query_Preferred(const char* task, const char* directory, char*& out)
{
    return queryTag(task, directory, "Info", "Preferred", preferredValue, out,
                    "Taskid::Query_Preferred");
}

int Taskid::Query_AcousticID(const char* task, const char* directory, char*& out)
{
    return queryTag(task, directory, "Files", "Acoustic-ID", acousticIdValue, out,
                    "Taskid::Query_AcousticID");
}

// Knows two sources, and the second wins: the Alphabet of the record itself is stored first and
// replaced when the acoustic-id record has one under Prototypes. The acoustic id comes from the
// record or, when it has none there, from the first line of its translations file.
int Taskid::Query_Alphabet(const char* task, const char* directory, char*& out)
{
    // Set before the record is opened, so out is a readable text even when the answer is -1.
    taskAlphabet[0] = '\0';
    out = taskAlphabet;
    Stanza file("Taskid::Query_Alphabet");
    if (!openTaskRecord(file, directory, task, "Taskid::Query_Alphabet")) return -1;
    if (const char* alphabet = file.Get("Info", "Alphabet"))
        copyValue(taskAlphabet, sizeof(taskAlphabet), alphabet);

    char id[kValueBuffer];
    if (const char* aid = file.Get("Files", "Acoustic-ID")) {
        copyValue(id, sizeof(id), aid);
    } else {
        const char* translations = file.Get("Files", "Translations");
        if (translations == nullptr || !staysInLanguage(translations)) return -1;
        char path[kPathBuffer];
        char line[kAlphabetLine + 1];
        if (!formatPath(path, sizeof(path), "%s/%s", directory, translations) ||
            !readFirstLine(path, line, kAlphabetLine) || line[0] == '\0')
            return -1;
        // The first character of the line is skipped and the word taken from what follows: "*abc
        // def" gives "abc". The test for an empty line above keeps line + 1 inside the text. As at
        // most 19 characters are read, the id has at most 18.
        const char* word = firstWord(line + 1);
        if (word == nullptr) return -1;
        copyValue(id, sizeof(id), word);
    }
    file.close();

    char path[kPathBuffer];
    // directory is the tasks or topics directory, so ".." leads to the language directory that
    // holds models. An id that cannot be used is no error: the alphabet found in the task record,
    // or the empty text, stands.
    if (!isEntryName(id) || !formatPath(path, sizeof(path), "%s/../models/%s.aid", directory, id))
        return 0;
    Stanza aid("Taskid::Query_Alphabet");
    if (aid.open(path, 0) == 0) {
        if (const char* alphabet = aid.Get("Prototypes", "Alphabet"))
            copyValue(taskAlphabet, sizeof(taskAlphabet), alphabet);
    }
    return 0;
}

int Taskid::Query_Attributes(const char* task, const char* directory, unsigned int& bits)
{
    Stanza file("Taskid::Query_Attributes");
    if (!openTaskRecord(file, directory, task, "Taskid::Query_Attributes")) return -1;
    bits = 0;
    // A task whose name starts with a lower-case c counts as continuous even without the tag. For
    // this bit and the next the presence of the tag decides, whatever its value.
    if (file.Get("Attributes", "Continuous") != nullptr || task[0] == 'c') bits |= TASK_CONTINUOUS;
    if (file.Get("Attributes", "Number_Formatting") != nullptr) bits |= TASK_NUMBER_FORMATTING;
    // A Dictation tag decides alone: only the exact value TRUE sets the bit, and another value
    // holds it off even when the record lists a text vocabulary. That vocabulary counts only when
    // the tag is absent.
    if (const char* dictation = file.Get("Attributes", "Dictation")) {
        if (std::strcmp(dictation, "TRUE") == 0) bits |= TASK_DICTATION;
    } else if (file.Get("Static Vocabularies", "text") != nullptr) {
        bits |= TASK_DICTATION;
    }
    return 0;
}

// Raises rate to the largest PCMrate it finds and never lowers it, so the caller's starting value
// counts: from 0, stanzas with 8000 and 11025 give 11025, while a start of 16000 stays 16000.
int Taskid::GetAidRate(const char* path, int16_t& rate)
{
    Stanza file("Taskid::GetAidRate");
    if (file.open(path, 0) != 0) {
        fileOpenMessage("Taskid::Query_GetAidRate", path);
        return -1;
    }
    for (int i = 0; i < file.Num_Stanzas(); ++i) {
        const char* name = file.Stanza_Name(i);
        // Compares ten characters, the length of "Prototypes", so a stanza whose name merely
        // begins with that word takes part as well.
        if (name == nullptr || std::strncmp(name, "Prototypes", 10) != 0) continue;
        const char* value = file.Get(i, "PCMrate");
        if (value == nullptr) continue;
        int16_t found = (int16_t)decimalValue(value, INT16_MIN, INT16_MAX);
        if (found > rate) rate = found;
    }
    return 0;
}

// Works in three steps: the task's own acoustic id sets the rate, the acoustic ids of its static
// vocabularies can only lower it, and the translations file is consulted only if the rate is then
// 0. With 16000 for the task and 11025 and 8000 for two vocabularies the answer is 8000. The list
// used holds the record paths already taken, so that an id shared by several vocabularies is not
// read again.
int Taskid::Query_SampleRate(const char* task, const char* directory, int16_t& rate)
{
    const char* routine = "Taskid::Query_SampleRate";
    Stanza file(routine);
    char path[kPathBuffer];
    // Emptied so that the report below can tell a refused name, which leaves the path empty, from
    // a record that did not open.
    path[0] = '\0';
    if (!recordPath(path, directory, task) || file.open(path, 0) != 0) {
        const char* named = path[0] != '\0' ? path : task;
        fileOpenMessage(routine, named);
        engineTrace("    %-24s %s %s\n", "Taskid::Query_SampleRate: Error!",
                    "Unable to open taskid", escape_log_controls(named).c_str());
        return -1;
    }
    StrLst used;
    if (used.Initialize(4, 64) != 0) {
        aidListFailure("Unable to allocate aid list.");
        return -1;
    }
    rate = 0;

    // The language directory: the tasks directory without its last part.
    char languageDir[kPathBuffer];
    copyValue(languageDir, sizeof(languageDir), directory);
    // "/l/en/tasks" becomes "/l/en". The backslash is tried only when there is no slash, and
    // without either the language directory cannot be derived, which ends the query.
    char* cut = vt_strrchr(languageDir, '/');
    if (cut == nullptr) cut = vt_strrchr(languageDir, '\\');
    if (cut == nullptr) return -1;
    *cut = '\0';

    char aid[kPathBuffer];
    if (const char* id = file.Get("Files", "Acoustic-ID")) {
        if (!aidPath(aid, languageDir, id)) {
            // An id that cannot be used is reported but does not end the query, because the
            // translations file may still give a rate. The same goes for a record that GetAidRate
            // cannot open: the rate stays 0.
            fileOpenMessage("Taskid::Query_GetAidRate", id);
        } else if (used.Add(aid) != 0) {
            aidListFailure("Unable to add to aid list.");
            return -1;
        } else {
            GetAidRate(aid, rate);
        }
    }

    const char* vocabularies = "Static Vocabularies";
    for (int i = 0; i < file.Num_Tags(vocabularies); ++i) {
        const char* name = file.Get(vocabularies, i);
        char vocabulary[kPathBuffer];
        // A vocabulary that cannot be named or opened ends the query with -1, and rate keeps what
        // was found so far. List does not look at the result and records that rate.
        if (!isEntryName(name) ||
            !formatPath(vocabulary, sizeof(vocabulary), "%s/%s", directory, name))
            return -1;
        Stanza record(routine);
        if (record.open(vocabulary, 0) != 0) return -1;
        const char* id = record.Get("Files", "Acoustic-ID");
        if (id == nullptr) continue;
        if (!aidPath(aid, languageDir, id)) {
            fileOpenMessage("Taskid::Query_GetAidRate", id);
            continue;
        }
        if (listHolds(used, aid)) continue;
        if (used.Add(aid) != 0) {
            aidListFailure("Unable to add to aid list.");
        }
        // Starts at 0 for each record because GetAidRate only raises its argument; handing it rate
        // itself could never bring the rate down. As own is never negative, a rate of 0 stays 0
        // here.
        int16_t own = 0;
        if (GetAidRate(aid, own) == 0 && own < rate) rate = own;
    }

    const char* translations = file.Get("Files", "Translations");
    if (rate == 0 && translations != nullptr) {
        // Only the last part of the path is kept and looked up in the language's common directory,
        // so "../x/abc" and "abc" lead to the same file.
        const char* base = vt_strrchr(translations, '/');
        base = base ? base + 1 : translations;
        char common[kPathBuffer];
        char line[kRateLine + 1];
        if (isEntryName(base) &&
            formatPath(common, sizeof(common), "%s/common/%s", languageDir, base) &&
            readFirstLine(common, line, kRateLine)) {
            const char* word = firstWord(line);
            // The first character of the word is dropped: "*abc" gives the id "abc". A word of one
            // character would leave an empty id and is passed over, as is an acoustic-id record
            // taken in the steps above.
            if (word != nullptr && std::strlen(word) > 1 && aidPath(aid, languageDir, word + 1) &&
                !listHolds(used, aid))
                GetAidRate(aid, rate);
        }
    }
    return 0;
}

int Taskid::Displayable(const char* task, const char* directory)
{
    char path[kPathBuffer];
    if (!recordPath(path, directory, task)) return 0;
    Stanza file("Taskid::Displayable");
    if (file.open(path, 0) != 0) return 0;
    const char* display = file.Get("Info", "Display");
    // Shown unless told otherwise: a record without Display, or with any value but the exact
    // False, answers 1. A record that does not open has already answered 0, without a message.
    return display != nullptr && std::strcmp(display, "False") == 0 ? 0 : 1;
}

int Taskid::Map_To_Directory(const char* language, char*& out, int topic)
{
    out = nullptr;
    directoryValue[0] = '\0';
    Language languages;
    char* dir;
    if (languages.Map_To_Directory(language, dir) != 0) return -1;
    // Only builds the path; whether that subdirectory exists is not checked.
    if (!formatPath(directoryValue, sizeof(directoryValue), "%s/%s", dir, subdirectory(topic)))
        return -1;
    out = directoryValue;
    return 0;
}

int Taskid::Map_To_Tdes_File(const char* task, const char* language, char*& out, int topic)
{
    out = nullptr;
    tdesValue[0] = '\0';
    char* dir;
    // Goes through Map_To_Directory and so overwrites the text an earlier call of that method
    // returned. Unlike Exists, it does not look whether the record is there.
    if (!isEntryName(task) || Map_To_Directory(language, dir, topic) != 0) return -1;
    if (!formatPath(tdesValue, sizeof(tdesValue), "%s/%s.tid", dir, task)) return -1;
    out = tdesValue;
    return 0;
}

// For tasks, name is the language filter, and an empty one takes in all languages. For topics,
// name is the task whose topics are wanted, and the language of that task becomes the filter.
// Topics that prefer the task go straight to the caller's lists; the others wait in the kept lists
// and are appended at the end, so the preferred ones come first.
int Taskid::List(const char* name, StrLst& tasks, StrLst& languages, StrLst& descriptions,
                 StrLst& alphabets, ShortLst* rates, growable_array<unsigned int>& attributes,
                 int& count, int topic)
{
    // Cleared before the first step that can fail, so an error return leaves no entries of an
    // earlier call in these lists.
    for (StrLst* list : {&tasks, &languages, &descriptions, &alphabets})
        list->Clear();
    if (rates != nullptr) rates->Clear();
    static KeptLists kept;
    if (!kept.setUp()) {
        storageMessage("Taskid::List", "uptopic_list");
        return RECORD_LIST_FULL;
    }
    const NamedList outTasks = {&tasks, "task_list", "Unable to grow task list"};
    const NamedList outLanguages = {&languages, "lang_list", "Unable to grow language list"};
    const NamedList outDescriptions = {&descriptions, "desc_list",
                                       "Unable to grow description list"};
    const NamedList outAlphabets = {&alphabets, "alphabet_list", "Unable to grow alphabet list"};
    const NamedList upTopics = {&kept.upTopics, "uptopic_list", "Unable to grow uptopic list"};
    const NamedList upLanguages = {&kept.upLanguages, "uplang_list", "Unable to grow uplang list"};
    const NamedList upDescriptions = {&kept.upDescriptions, "updesc_list",
                                      "Unable to grow updesc list"};
    const NamedList upAlphabets = {&kept.upAlphabets, "upalphabet_list",
                                   "Unable to grow upalphabet list"};

    // The language filter.
    char filter[kValueBuffer] = "";
    if (!topic) {
        copyValue(filter, sizeof(filter), name);
    } else {
        char* dir;
        // The empty language makes Exists search all installed languages, and topic 0 makes it
        // look among the tasks, because name is a task even when topics are listed.
        if (!Exists(name, "", dir, 0)) {
            fileOpenMessage("Taskid::List", name);
            engineTrace(
                "    %-24s %s %s\n", "Taskid::List: Error!",
                "When listing topics unable to open task file:", escape_log_controls(name).c_str());
            return RECORD_NOT_OPENED;
        }
        char* language;
        // If the language cannot be read the filter stays empty, and topics of all languages are
        // considered.
        if (Query_Language(name, dir, language) == 0) copyValue(filter, sizeof(filter), language);
    }
    Language installed;
    if (installed.List(&kept.languageNames, &kept.languageDirs, nullptr,
                       filter[0] != '\0' ? filter : nullptr) != 0) {
        storageMessage("Taskid::List", "lang_list");
        return RECORD_LIST_FULL;
    }

    const char* sub = subdirectory(topic);
    for (int i = 0; i < kept.languageNames.Size(); ++i) {
        char listed[kPathBuffer];
        FileList files("Taskid::List");
        // A language whose subdirectory cannot be opened is passed over; it is no error for the
        // whole listing.
        if (!formatPath(listed, sizeof(listed), "%s/%s", kept.languageDirs.Member(i), sub) ||
            files.Open(listed, FILELIST_NAMES, "tid") != 0)
            continue;
        char* file;
        while (files.Next(file) == 0) {
            char id[kValueBuffer];
            if (!idOfFile(file, id)) continue;
            char* dir;
            // Looks the id up under the language being listed, which gives dir and drops a file
            // such as "digits.old.tid" that has no "digits.tid" to go with it. dir points into the
            // buffer of Exists and holds through the queries below, since none of them calls
            // Exists.
            if (!Exists(id, kept.languageNames.Member(i), dir, topic)) {
                fileOpenMessage("Taskid::List", id);
                engineTrace("    %-24s %s %s\n", "Taskid::List: Error!",
                            "Unable to open task file:", escape_log_controls(id).c_str());
                continue;
            }
            if (!Displayable(id, dir)) continue;
            // Preset to null because a failed query can leave its pointer alone; shown then turns
            // null and empty texts into "?". Each query answers in a buffer of its own, so the
            // four texts can be held at the same time.
            char* language = nullptr;
            char* description = nullptr;
            char* alphabet = nullptr;
            char* preferred = nullptr;
            Query_Language(id, dir, language);
            Query_Description(id, dir, description);
            Query_Alphabet(id, dir, alphabet);
            Query_Preferred(id, dir, preferred);
            auto shown = [](const char* text) { return text && *text ? text : "?"; };
            if (!topic) {
                // An array that cannot take the task's bits (the caller's
                // borrowed items, or no storage left) is never written.
                bool grown = false;
                try {
                    grown = attributes.append(0);
                } catch (const std::bad_alloc&) {
                    grown = false;
                }
                if (!grown) {
                    storageMessage("Taskid::List", "attr_list");
                    engineTrace("    %-24s %s\n", "Taskid::List: Error!",
                                "Unable to grow attribute list");
                    return RECORD_LIST_FULL;
                }
                // Fills the slot just appended; if the record cannot be opened, the 0 appended
                // above stays.
                Query_Attributes(id, dir, attributes.items[attributes.count - 1]);
            }
            int16_t rate = 0;
            if (rates != nullptr) Query_SampleRate(id, dir, rate);
            bool ok;
            // A topic without a Preferred value compares as "?" and so joins the waiting ones.
            if (topic && std::strcmp(shown(preferred), name) != 0) {
                ok = append(upLanguages, shown(language)) &&
                     append(upDescriptions, shown(description)) && append(upTopics, id) &&
                     append(upAlphabets, shown(alphabet));
            } else {
                ok = append(outLanguages, shown(language)) &&
                     append(outDescriptions, shown(description)) && append(outTasks, id) &&
                     append(outAlphabets, shown(alphabet));
                if (ok && rates != nullptr && rates->Add(rate) != 0) {
                    storageMessage("Taskid::List", "srate_list");
                    engineTrace("    %-24s %s\n", "Taskid::List: Error!",
                                "Unable to grow srate list");
                    ok = false;
                }
            }
            // Ends the whole listing; the caller's lists keep what was appended before the
            // failure.
            if (!ok) return RECORD_LIST_FULL;
        }
    }

    if (topic) {
        // Taken before the waiting topics are appended, so it counts the preferred ones alone:
        // with two preferred and three others count is 2 and tasks ends up with five entries. When
        // tasks are listed, count is not written.
        count = tasks.Size();
        for (int i = 0; i < kept.upTopics.Size(); ++i) {
            if (!append(outLanguages, kept.upLanguages.Member(i)) ||
                !append(outDescriptions, kept.upDescriptions.Member(i)) ||
                !append(outTasks, kept.upTopics.Member(i)) ||
                !append(outAlphabets, kept.upAlphabets.Member(i)))
                return RECORD_LIST_FULL;
        }
    }
    return 0;
}
