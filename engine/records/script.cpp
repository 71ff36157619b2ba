// Enrollment scripts.
#include "script.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "filelist.h"
#include "language.h"
#include "logfile.h"
#include "records.h"
#include "server_text.h"
#include "session_log.h"
#include "strlst.h"

namespace {

// Reads enrollment scripts, stanza files named "<script>.scr" in the "scripts" directory of a
// language, and lists them. One script can be held open in the object: Open_For_Enroll must
// succeed before Query_Utterance can return an utterance. The other queries take a script and a
// directory and open and close the file themselves. Results are handed out in static buffers or in
// the shared utterance store, so the next call of the same operation overwrites them. listScripts
// combines the language list, a directory listing and these queries to fill parallel result lists.
const int kShortBuffer = 128;
// The largest value a 16-bit ShortLst element can hold.
const int kCountMost = 32767;

// One buffer for each operation, shared by all Script objects. Results of different queries can be
// held together, but a second call of the same query replaces the first result.
char typeBuffer[kShortBuffer];
char taskidBuffer[kShortBuffer];
char shellBuffer[kValueBuffer];
char programBuffer[kValueBuffer];
char descriptionBuffer[kValueBuffer];
char alphabetBuffer[kValueBuffer];
char languageBuffer[kValueBuffer];
char directoryBuffer[kValueBuffer];  // Map_To_Directory and the path operations
char scriptFileBuffer[kValueBuffer];
char existsBuffer[kValueBuffer];
char existsAnyBuffer[kValueBuffer];

// The storage of Query_Utterance, kept from its first call to process exit.
struct UtteranceStore {
    // Stays true until every part below has been allocated, so a call after a failure completes
    // the set.
    bool first_time = true;
    StrLst* word_list = nullptr;
    // tag_list and bounce_list both have room for list_length numbers and are replaced together.
    int* tag_list = nullptr;
    int* bounce_list = nullptr;
    int list_length = 0;
    // Working copy of one text at a time, because nextWord writes into what it splits.
    char* temp = nullptr;
    int temp_length = 0;
};
UtteranceStore store;

const char kMsgNotInstalled[] = "DRQAE0138W: %s %s: Specified language '%s' is not installed.";

void notInstalledMessage(const char* routine, const char* language)
{
    LoggerP->Message(80, kMsgNotInstalled, LOG_ARG_TEXT, SessionLog::getLogId(sessionState),
                     LOG_ARG_TEXT, routine, LOG_ARG_TEXT, language ? language : "", 0);
}

// Reports the list and returns the code, so that callers can do both in one return statement.
int scriptListFull(const char* routine, const char* list)
{
    storageMessage(routine, list);
    return RECORD_LIST_FULL;
}

// Only space and tab separate words; a line break would stay inside a word.
bool blank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated word of text from `at` (cut in place), or null.
char* nextWord(char*& at)
{
    // With "ab  cd" the first call returns "ab" and the second skips the remaining blank and
    // returns "cd". The third finds the NUL and returns null.
    while (blank(*at))
        ++at;
    if (*at == '\0') return nullptr;
    char* word = at;
    while (*at != '\0' && !blank(*at))
        ++at;
    // `at` moves on only when a blank was overwritten. At the end of the text it stays on the NUL,
    // so a further call cannot read beyond it.
    if (*at != '\0') *at++ = '\0';
    return word;
}

// Values are limited rather than wrapped by the cast: 40000 becomes 32767 and -40000 becomes
// -32768.
int16_t limitCount(int value)
{
    if (value > kCountMost) return kCountMost;
    if (value < INT16_MIN) return INT16_MIN;
    return (int16_t)value;
}

double fraction(const char* text)
{
    if (text == nullptr) return 0;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    double value = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan", which isfinite turns into 0. Text after a valid number
    // is ignored: "1.5x" gives 1.5.
    if (end == text || errno == ERANGE || !std::isfinite(value)) return 0;
    return value;
}

// "<directory>/<script>.scr" into buffer; false for a refused name or a
// path that does not fit.
bool scriptPath(char* buffer, size_t size, const char* script, const char* directory)
{
    // Only the script name is checked to be a single entry; the directory is used as the caller
    // gives it.
    if (!isEntryName(script) || directory == nullptr) return false;
    return formatPath(buffer, size, "%s/%s.scr", directory, script);
}

// Opens the script file in `file`: true, or false after DRQAE0004W of
// routine (naming the file, or the script when no path could be made).
bool openScript(Stanza& file, const char* script, const char* directory, const char* routine)
{
    char path[kPathBuffer];
    if (!scriptPath(path, sizeof(path), script, directory)) {
        fileOpenMessage(routine, script ? script : "");
        return false;
    }
    if (file.open(path, 0) == 0) return true;
    fileOpenMessage(routine, path);
    return false;
}

}  // namespace

// "m" and "mb" must match whole, and no other text beginning with "m" has a flag. The remaining
// types are told by their first letter alone, so "batch" counts as "b". Unknown, empty or null
// types give 0.
int scriptTypeFlag(const char* type)
{
    if (type == nullptr || *type == '\0') return 0;
    if (std::strcmp(type, "m") == 0) return SCRIPT_TYPE_M;
    if (std::strcmp(type, "mb") == 0) return SCRIPT_TYPE_MB;
    switch (type[0]) {
        case 'b':
            return SCRIPT_TYPE_B;
        case 'c':
            return SCRIPT_TYPE_C;
        case 'i':
            return SCRIPT_TYPE_I;
        case 'u':
            return SCRIPT_TYPE_U;
        default:
            return 0;
    }
}

void Script::Log(int) {}

// --- the script open for enrollment -------------------------------------------

int Script::Open_For_Enroll(const char* script, const char* directory)
{
    // The script held so far is closed before the new one is tried, so after a failed open no
    // script is open at all.
    if (open_) Close_For_Enroll();
    if (!openScript(script_, script, directory, "Script::Open_For_Enroll")) return -1;
    open_ = 1;
    return 0;
}

int Script::Close_For_Enroll()
{
    // Closing twice, or without a successful open, does nothing and still returns 0.
    if (open_) script_.close();
    open_ = 0;
    return 0;
}

// Splits the "text" of the stanza named by the number n into words and pairs each with a number
// from "tags" and from "bounce". The word and number arrays belong to the shared store, so callers
// must not free them, and the next call, from any Script object, overwrites them.
int Script::Query_Utterance(int n, int& count, char**& words, char*& comment, int*& tags,
                            int*& bounce)
{
    const char* routine = "Script::Query_Utterance";
    // Every result is reset first, so each error return leaves a count of 0 and null pointers.
    count = 0;
    words = nullptr;
    comment = nullptr;
    tags = nullptr;
    bounce = nullptr;

    // The storage is made before the check for an open script, so a first call without one still
    // sets it up.
    if (store.first_time) {
        // What a failed first call made is kept for the next one.
        if (store.word_list == nullptr) store.word_list = new (std::nothrow) StrLst;
        if (store.word_list == nullptr || store.word_list->Initialize(50, 10) != 0) {
            storageMessage(routine, "word_list");
            return SCRIPT_NO_STORAGE;
        }
        if (store.tag_list == nullptr) store.tag_list = new (std::nothrow) int[50];
        if (store.tag_list == nullptr) {
            storageMessage(routine, "tag_list");
            return SCRIPT_NO_STORAGE;
        }
        if (store.bounce_list == nullptr) store.bounce_list = new (std::nothrow) int[50];
        if (store.bounce_list == nullptr) {
            storageMessage(routine, "bounce_list");
            return SCRIPT_NO_STORAGE;
        }
        store.list_length = 50;
        if (store.temp == nullptr) store.temp = new (std::nothrow) char[500];
        if (store.temp == nullptr) {
            storageMessage(routine, "temp");
            return SCRIPT_NO_STORAGE;
        }
        store.temp_length = 500;
        // Set last: an earlier return keeps the parts already made, and the next call allocates
        // only the missing arrays.
        store.first_time = false;
    }

    // The open script is the only source of the text, so without one there is nothing to look up.
    if (!open_) return -1;
    // Room enough for any int: "-2147483648" takes 11 characters and the NUL.
    char name[16];
    std::snprintf(name, sizeof(name), "%d", n);
    const char* text = script_.Get(name, "text");
    const char* note = script_.Get(name, "comment");
    const char* tagText = script_.Get(name, "tags");
    const char* bounceText = script_.Get(name, "bounce");
    if (text == nullptr) return SCRIPT_NO_TEXT;

    // temp is sized once for the longest of the texts, so neither strcpy below can run past its
    // end.
    size_t longest = std::strlen(text);
    for (const char* other : {note, tagText, bounceText})
        if (other != nullptr && std::strlen(other) > longest) longest = std::strlen(other);
    // The extra byte is the NUL: the first 500 bytes hold up to 499 characters.
    if (longest + 1 > (size_t)store.temp_length) {
        // temp_length is an int, so a length that would not fit is refused before it is stored.
        if (longest >= (size_t)INT_MAX) {
            storageMessage(routine, "temp");
            return SCRIPT_NO_STORAGE;
        }
        // The new buffer is obtained before the old one is released, so a failure leaves temp and
        // temp_length valid for the next call.
        char* grown = new (std::nothrow) char[longest + 1];
        if (grown == nullptr) {
            storageMessage(routine, "temp");
            return SCRIPT_NO_STORAGE;
        }
        delete[] store.temp;
        store.temp = grown;
        store.temp_length = (int)longest + 1;
    }

    StrLst& wordList = *store.word_list;
    // The list lives on between calls and would otherwise still hold the words of the previous
    // utterance.
    wordList.Clear();
    std::strcpy(store.temp, text);
    char* at = store.temp;
    while (char* word = nextWord(at)) {
        // temp is overwritten with the tag and bounce texts further down, so the word list has to
        // hold its own copies by then.
        if (wordList.Add(word) != 0) {
            storageMessage(routine, "word_list");
            return SCRIPT_NO_STORAGE;
        }
    }
    int words_count = wordList.Size();

    if (words_count > store.list_length) {
        // Doubling leaves room for later utterances: 60 words give 120 places. Above half of
        // INT_MAX the length is set to INT_MAX, since the product would overflow.
        int length = words_count > INT_MAX / 2 ? INT_MAX : words_count * 2;
        int* newTags = new (std::nothrow) int[(size_t)length];
        if (newTags == nullptr) {
            storageMessage(routine, "tag_list");
            return SCRIPT_NO_STORAGE;
        }
        // Both arrays must be obtained before either old one is released, because list_length
        // describes the two together.
        int* newBounce = new (std::nothrow) int[(size_t)length];
        if (newBounce == nullptr) {
            delete[] newTags;
            storageMessage(routine, "bounce_list");
            return SCRIPT_NO_STORAGE;
        }
        delete[] store.tag_list;
        delete[] store.bounce_list;
        store.tag_list = newTags;
        store.bounce_list = newBounce;
        store.list_length = length;
    }

    // One number per word at most; the rest of a longer list is ignored.
    const char* numberTexts[2] = {tagText, bounceText};
    int* lists[2] = {store.tag_list, store.bounce_list};
    for (int k = 0; k < 2; ++k) {
        // -1 marks a word without a number. For three words and tags "4 7" the result is 4, 7, -1;
        // without a "bounce" text all three bounce numbers are -1.
        for (int i = 0; i < words_count; ++i)
            lists[k][i] = -1;
        if (numberTexts[k] == nullptr) continue;
        std::strcpy(store.temp, numberTexts[k]);
        at = store.temp;
        for (int i = 0; i < words_count; ++i) {
            char* number = nextWord(at);
            if (number == nullptr) break;
            // Something that is not a number reads as 0 here, which differs from the -1 of an
            // absent one.
            lists[k][i] = (int)decimalValue(number, INT_MIN, INT_MAX);
        }
    }

    count = words_count;
    words = wordList.List();
    // The note is passed on as the open script returned it, not copied into the store, so callers
    // should treat it as read-only despite its type.
    comment = const_cast<char*>(note);
    tags = store.tag_list;
    bounce = store.bounce_list;
    return 0;
}

// --- queries of a script file --------------------------------------------------

int Script::queryText(const char* script, const char* directory, const char* stanza,
                      const char* tag, char* buffer, size_t size, char*& out, const char* routine)
{
    // `out` points to an empty string before anything can fail, so callers may read it even after
    // -1.
    buffer[0] = '\0';
    out = buffer;
    Stanza file("Script");
    if (!openScript(file, script, directory, routine)) return -1;
    // The value is copied, and cut to the buffer, while the file is still open, so the result does
    // not depend on the file object. A missing tag gives an empty string and a return of 0.
    copyValue(buffer, size, file.Get(stanza, tag));
    file.close();
    return 0;
}

// The result holds at most 127 bytes. scriptTypeFlag turns it into a flag.
int Script::Query_Type(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "type", typeBuffer, sizeof(typeBuffer), out,
                     "Script::Query_Type");
}

// Unlike the other text queries, this one reads the "monitor" stanza and not "script".
int Script::Query_Monitor(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "monitor", "taskid", taskidBuffer, sizeof(taskidBuffer),
                     out, "Script::Query_Monitor");
}

int Script::Query_Shell(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "shell", shellBuffer, sizeof(shellBuffer), out,
                     "Script::Query_Shell");
}

int Script::Query_Program(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "program", programBuffer, sizeof(programBuffer),
                     out, "Script::Query_Program");
}

int Script::Query_Description(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "description", descriptionBuffer,
                     sizeof(descriptionBuffer), out, "Script::Query_Description");
}

int Script::Query_Alphabet(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "alphabet", alphabetBuffer,
                     sizeof(alphabetBuffer), out, "Script::Query_Alphabet");
}

int Script::Query_Language(const char* script, const char* directory, char*& out)
{
    return queryText(script, directory, "script", "language", languageBuffer,
                     sizeof(languageBuffer), out, "Script::Query_Language");
}

// tags[i] fills *out[i], so callers must give both arrays in the same order. A missing or
// unreadable number gives 0 for that value alone, and the call still succeeds.
int Script::queryFractions(const char* script, const char* directory, const char* stanza,
                           const char* const tags[3], double* out[3], const char* routine)
{
    // All three results are defined even when the script cannot be opened.
    for (int i = 0; i < 3; ++i)
        *out[i] = 0;
    Stanza file("Script");
    if (!openScript(file, script, directory, routine)) return -1;
    for (int i = 0; i < 3; ++i)
        *out[i] = fraction(file.Get(stanza, tags[i]));
    file.close();
    return 0;
}

int Script::Query_Required(const char* script, const char* directory, double& cep, double& bsf,
                           double& fixed)
{
    // The order here must match that of `out` in the next line, or the values would land in the
    // wrong results.
    static const char* const tags[3] = {"cep_multiplier", "bsf_multiplier", "fixed_space"};
    double* out[3] = {&cep, &bsf, &fixed};
    return queryFractions(script, directory, "required", tags, out, "Script::Query_Required");
}

int Script::Query_Estimated(const char* script, const char* directory, double& recording,
                            double& training, double& mic_on)
{
    static const char* const tags[3] = {"recording_space", "training_space", "mic_on_space"};
    double* out[3] = {&recording, &training, &mic_on};
    return queryFractions(script, directory, "estimated", tags, out, "Script::Query_Estimated");
}

int Script::Query_Size(const char* script, const char* directory, int& sentences, int& increment)
{
    // Set before opening: listScripts ignores the return value and relies on zeros after a
    // failure.
    sentences = 0;
    increment = 0;
    Stanza file("Script");
    if (!openScript(file, script, directory, "Script::Query_Size")) return -1;
    // A number outside the int range reads as 0, so the cast loses nothing. Negative numbers are
    // passed on.
    sentences = (int)decimalValue(file.Get("script", "sentences"), INT_MIN, INT_MAX);
    increment = (int)decimalValue(file.Get("script", "increment"), INT_MIN, INT_MAX);
    file.close();
    return 0;
}

// Fails silently with 0, without the message that openScript would write.
int Script::Displayable(const char* script, const char* directory)
{
    char path[kPathBuffer];
    if (!scriptPath(path, sizeof(path), script, directory)) return 0;
    Stanza file("Script");
    if (file.open(path, 0) != 0) return 0;
    long long version = decimalValue(file.Get("script", "version"), INT_MIN, INT_MAX);
    const char* display = file.Get("script", "display");
    // A missing version reads as 0 and hides the script. With a positive version only the exact
    // text "false" hides it; a missing "display" or "False" does not.
    int shown = version > 0 && (display == nullptr || std::strcmp(display, "false") != 0) ? 1 : 0;
    file.close();
    return shown;
}

// --- paths -------------------------------------------------------------------

int Script::Map_To_Directory(const char* language, char*& out)
{
    out = nullptr;
    directoryBuffer[0] = '\0';
    Language languages;
    char* dir;
    // `dir` lies in the static buffer of Language::Map_To_Directory; the result is formatted into
    // this file's own buffer with "/scripts" added.
    if (languages.Map_To_Directory(language, dir) != 0) return -1;
    if (!formatPath(directoryBuffer, sizeof(directoryBuffer), "%s/scripts", dir)) return -1;
    out = directoryBuffer;
    return 0;
}

// Builds the path without looking at the disk; Exists does that. It goes through Map_To_Directory
// and so overwrites the directory handed out there.
int Script::Map_To_Script_File(const char* script, const char* language, char*& out)
{
    out = nullptr;
    scriptFileBuffer[0] = '\0';
    char* dir;
    if (Map_To_Directory(language, dir) != 0) return -1;
    if (!scriptPath(scriptFileBuffer, sizeof(scriptFileBuffer), script, dir)) return -1;
    out = scriptFileBuffer;
    return 0;
}

int Script::Exists(const char* script, const char* language, char*& out)
{
    // When nothing is found, `out` is an empty string and not null, unlike in Language::Exists.
    existsBuffer[0] = '\0';
    out = existsBuffer;
    char* path;
    struct stat status;
    if (Map_To_Script_File(script, language, path) != 0 || stat(path, &status) != 0) return 0;
    char* dir;
    // The script path is known to exist at this point, but the caller wants its directory, so that
    // is mapped again and copied. The copy outlasts later Map_To_Directory calls.
    if (Map_To_Directory(language, dir) != 0) return 0;
    copyValue(existsBuffer, sizeof(existsBuffer), dir);
    return 1;
}

// Tries the installed languages in the order in which the directory listing gives them and stops
// at the first that has the script.
int Script::Exists(const char* script, char*& out)
{
    existsAnyBuffer[0] = '\0';
    out = existsAnyBuffer;
    StrLst names;
    if (names.Initialize(8, 16) != 0) return 0;
    Language languages;
    if (languages.List(&names, nullptr, nullptr, nullptr) != 0) return 0;
    for (int i = 0; i < names.Size(); ++i) {
        char* dir;
        if (Exists(script, names.Member(i), dir) == 1) {
            // `dir` points into the buffer of the other Exists, which its next call empties, so
            // the directory is copied.
            copyValue(existsAnyBuffer, sizeof(existsAnyBuffer), dir);
            return 1;
        }
    }
    return 0;
}

// --- listings ----------------------------------------------------------------

int Script::Query_Recorded(const char*, const char* prefix, const char* directory, int maximum,
                           LongLst& recorded, LongLst* sizes)
{
    const char* routine = "Script::Query_Recorded";
    // Cleared before the arguments are checked, so a return of 0 for a null argument or an
    // unreadable directory comes with empty lists.
    recorded.Clear();
    if (sizes != nullptr) sizes->Clear();
    if (prefix == nullptr || directory == nullptr) return 0;
    size_t prefixLength = std::strlen(prefix);
    FileList listing("Script::Query_Recorded");
    if (listing.Open(directory, FILELIST_NAMES, "*") != 0) return 0;
    char* name;
    while (listing.Next(name) == 0) {
        // The character after the prefix can be read because the comparison has already shown the
        // name to be that long. Prefix "ab" accepts "ab.001" and refuses "abc.001".
        if (std::strncmp(name, prefix, prefixLength) != 0 || name[prefixLength] != '.') continue;
        const char* digits = std::strchr(name, '.') + 1;
        // The length is tested first, so the loop reads exactly three existing characters.
        bool three = std::strlen(digits) == 3;
        for (int i = 0; three && i < 3; ++i)
            three = digits[i] >= '0' && digits[i] <= '9';
        if (!three) continue;
        // "017" gives 0 * 100 + 1 * 10 + 7 = 17.
        int value = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
        // "000" is not a recording number, and `maximum` itself is still accepted.
        if (value < 1 || value > maximum) continue;
        if (recorded.Add(value) != 0) {
            storageMessage(routine, "recorded");
            return RECORD_LIST_FULL;
        }
        if (sizes != nullptr) {
            char path[kPathBuffer];
            struct stat status;
            long size = 0;
            // When the path does not fit or the file has gone since it was listed, the size stays
            // 0 and is still added. Sizes beyond the 32-bit range are entered as the largest such
            // value.
            if (formatPath(path, sizeof(path), "%s/%s", directory, name) &&
                stat(path, &status) == 0)
                size = status.st_size > INT32_MAX ? INT32_MAX : (long)status.st_size;
            if (sizes->Add((int32_t)size) != 0) {
                storageMessage(routine, "size");
                return RECORD_LIST_FULL;
            }
        }
    }
    // A directory gives its entries in no particular order.
    recorded.Sort();
    return 0;
}

// This form takes languages before descriptions, listScripts the other way round. All are string
// lists, so a swapped pair would compile unnoticed.
int Script::List(const char* language, StrLst& names, StrLst& languages, StrLst& descriptions,
                 ShortLst& sizes)
{
    return listScripts(language, nullptr, false, names, descriptions, languages, nullptr, nullptr,
                       sizes, nullptr);
}

int Script::List(const char* language, const char* task, StrLst& names, StrLst& descriptions,
                 StrLst& languages, StrLst& tasks, ShortLst& flags, ShortLst& sizes,
                 ShortLst& increments)
{
    return listScripts(language, task, true, names, descriptions, languages, &tasks, &flags, sizes,
                       &increments);
}

// Serves both List forms. Each script that passes the checks adds one entry to every list in use,
// so index i means the same script in all of them. The long form also needs tasks, flags and
// increments, which are null in the short form and must not be touched there. When a list cannot
// grow, the call stops at once, and the lists may then differ in length.
int Script::listScripts(const char* language, const char* task, bool longForm, StrLst& names,
                        StrLst& descriptions, StrLst& languages, StrLst* tasks, ShortLst* flags,
                        ShortLst& sizes, ShortLst* increments)
{
    const char* routine = "Script::List";
    names.Clear();
    descriptions.Clear();
    languages.Clear();
    sizes.Clear();
    if (longForm) {
        tasks->Clear();
        flags->Clear();
        increments->Clear();
    }
    bool oneLanguage = language != nullptr && *language != '\0';
    bool taskFilter = task != nullptr && *task != '\0';

    static StrLst dir_list;
    static bool dirListReady = false;
    // dir_list is kept for the life of the process and gets its storage once. The flag is set only
    // after success, so a failed first call is tried again next time.
    if (!dirListReady) {
        if (dir_list.Initialize(8, 64) != 0) {
            storageMessage(routine, "dir_list");
            return RECORD_LIST_FULL;
        }
        dirListReady = true;
    }
    Language installed;
    // Language::List empties dir_list before filling it, so directories of an earlier call do not
    // remain.
    if (installed.List(nullptr, &dir_list, nullptr, oneLanguage ? language : nullptr) != 0) {
        storageMessage(routine, "dir_list");
        return RECORD_LIST_FULL;
    }
    // Finding no directory is an error only when a language was asked for; without one, an empty
    // installation gives empty lists and 0. Only the long form writes the message.
    if (oneLanguage && dir_list.Size() == 0) {
        if (longForm) notInstalledMessage(routine, language);
        return SM_RC_BAD_LANGUAGE;
    }

    for (int d = 0; d < dir_list.Size(); ++d) {
        // A language without scripts (or whose scripts cannot be listed)
        // is passed over: the languages listed after it keep theirs.
        char scriptsDir[kPathBuffer];
        if (!formatPath(scriptsDir, sizeof(scriptsDir), "%s/scripts", dir_list.Member(d))) continue;
        FileList listing("Script::List");
        if (listing.Open(scriptsDir, FILELIST_NAMES, "scr") != 0) continue;
        char* file;
        while (listing.Next(file) == 0) {
            char name[kValueBuffer];
            // `file` points into the listing's buffer, so the name is copied before it is cut at
            // its first dot: "intro.scr" becomes "intro".
            copyValue(name, sizeof(name), file);
            if (char* dot = std::strchr(name, '.')) *dot = '\0';

            char* found;
            int exists =
                longForm && oneLanguage ? Exists(name, language, found) : Exists(name, found);
            if (exists != 1) {
                engineTrace("    %-24s %s %s.\n", "Script::List: Error!",
                            "Unable to open script file:", escape_log_controls(name).c_str());
                fileOpenMessage(routine, name);
                // One script that cannot be found is reported and left out; the listing goes on
                // with the next.
                continue;
            }
            char dir[kValueBuffer];
            // `found` points into a static buffer of Exists. The copy keeps the directory steady
            // for all the queries below.
            copyValue(dir, sizeof(dir), found);
            // Tested before the remaining fields are read, so a hidden script costs no further
            // queries and enters no list.
            if (!Displayable(name, dir)) continue;

            char* text;
            char description[kValueBuffer] = "";
            char scriptLanguage[kValueBuffer] = "";
            // A failed query leaves the local copy empty, which is then shown as "?".
            if (Query_Description(name, dir, text) == 0)
                copyValue(description, sizeof(description), text);
            if (Query_Language(name, dir, text) == 0)
                copyValue(scriptLanguage, sizeof(scriptLanguage), text);
            int sentences = 0;
            int increment = 0;
            Query_Size(name, dir, sentences, increment);
            const char* shownDescription = *description ? description : "?";
            const char* shownLanguage = *scriptLanguage ? scriptLanguage : "?";

            // The short form ends here for each script and never reads the task id or the type.
            if (!longForm) {
                if (names.Add(name) != 0) return scriptListFull(routine, "name_list");
                if (languages.Add(shownLanguage) != 0) return scriptListFull(routine, "lang_list");
                if (descriptions.Add(shownDescription) != 0)
                    return scriptListFull(routine, "desc_list");
                if (sizes.Add(limitCount(sentences)) != 0)
                    return scriptListFull(routine, "size_list");
                continue;
            }

            char taskid[kShortBuffer] = "";
            if (Query_Monitor(name, dir, text) == 0) copyValue(taskid, sizeof(taskid), text);
            const char* shownTask = *taskid ? taskid : "?";
            // Compared after the replacement, so the filter "?" selects the scripts without a task
            // id. It must come before the first Add, or a rejected script would stay in some of
            // the lists.
            if (taskFilter && std::strcmp(shownTask, task) != 0) continue;
            int flag = 0;
            // A type that cannot be read leaves the flag at 0, the same as an unknown type.
            if (Query_Type(name, dir, text) == 0) flag = scriptTypeFlag(text);

            if (names.Add(name) != 0) return scriptListFull(routine, "name_list");
            if (descriptions.Add(shownDescription) != 0)
                return scriptListFull(routine, "desc_list");
            if (languages.Add(shownLanguage) != 0) return scriptListFull(routine, "lang_list");
            if (tasks->Add(shownTask) != 0) return scriptListFull(routine, "task_list");
            if (flags->Add((int16_t)flag) != 0) return scriptListFull(routine, "flag_list");
            // The count lists hold 16-bit values, so larger counts are entered as 32767.
            if (sizes.Add(limitCount(sentences)) != 0) return scriptListFull(routine, "size_list");
            if (increments->Add(limitCount(increment)) != 0)
                return scriptListFull(routine, "incr_list");
        }
    }
    return 0;
}
