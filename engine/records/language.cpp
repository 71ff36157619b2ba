// Language records.
#include "language.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "filelist.h"
#include "records.h"
#include "server_text.h"
#include "stanza.h"
#include "strlst.h"
#include "sysvars.h"

namespace {

// The code page of a language without a language file or "Codepage".
const unsigned int kDefaultCodepage = 850;

// One buffer for each mapping, so a language directory, its models path and its new-user path can
// be held at the same time. A second call of the same mapping overwrites the earlier result,
// whichever Language object made it.
char languageDirName[kPathBuffer];
char modelsName[kPathBuffer];
char newUserName[kPathBuffer];

// SPCH_RO, or null when it is not set.
const char* readOnlyRoot()
{
    // An empty value counts as not set; otherwise the paths would begin at "/langs" in the file
    // system root.
    const char* root = sysvget(SPCH_RO);
    return root && *root ? root : nullptr;
}

// The folder that holds the language directories.
std::string listRoot()
{
    // Without the root this gives "./langs" while mapInto gives "langs/...": the same place, but
    // the strings of List and Map_To_Directory differ and should not be compared as text.
    const char* root = readOnlyRoot();
    return root ? std::string(root) + "/langs" : std::string("./langs");
}

// The name is used twice: root "./langs" and "en" give "./langs/en/en.lid". It does no checking,
// so callers pass a name that went through isEntryName or came from a directory listing.
std::string languageFile(const std::string& root, const char* language)
{
    return root + "/" + language + "/" + language + ".lid";
}

// A directory of the language (the language directory followed by
// `suffix`) into `buffer`.
int mapInto(char (&buffer)[kPathBuffer], const char* language, const char* suffix, char*& out)
{
    out = nullptr;
    buffer[0] = '\0';
    // The check comes before any formatting, so a refused name leaves the buffer empty and `out`
    // null.
    if (!isEntryName(language)) return -1;
    const char* root = readOnlyRoot();
    bool whole = root ? formatPath(buffer, sizeof(buffer), "%s/langs/%s%s", root, language, suffix)
                      : formatPath(buffer, sizeof(buffer), "langs/%s%s", language, suffix);
    if (!whole) return -1;
    out = buffer;
    return 0;
}

}  // namespace

void Language::Log(int) {}

void Language::Display(int) {}

int Language::Map_To_Directory(const char* language, char*& out)
{
    return mapInto(languageDirName, language, "", out);
}

int Language::Map_To_Models(const char* language, char*& out)
{
    return mapInto(modelsName, language, "/models", out);
}

int Language::Map_To_New_User(const char* language, char*& out)
{
    return mapInto(newUserName, language, "/newuser", out);
}

// The default is stored first and each early return leaves it there, so the caller gets a usable
// code page and a return of 0 in every case.
int Language::Query_Codepage(const char* language, unsigned int& out)
{
    out = kDefaultCodepage;
    if (!isEntryName(language)) return 0;
    Stanza file("Language::List");
    if (file.open(languageFile(listRoot(), language).c_str(), 0) != 0) return 0;
    // The upper bound is the largest 32-bit value, so the cast loses nothing. "1252" gives 1252,
    // "abc" gives 0 rather than the default.
    if (const char* value = file.Get("Info", "Codepage"))
        out = (unsigned int)decimalValue(value, 0, 0xffffffffLL);
    file.close();
    return 0;
}

// The lists given run in parallel: entry i of each belongs to the same language. That holds only
// after a return of 0, since a failed Add can leave one list longer than another.
int Language::List(StrLst* names, StrLst* directories, StrLst* descriptions, const char* filter)
{
    for (StrLst* list : {names, directories, descriptions})
        if (list) list->Clear();
    std::string root = listRoot();
    FileList listing("Language::List");
    // A missing language folder is not an error: the lists stay empty and the result is 0.
    if (listing.Open(root.c_str(), FILELIST_DIRECTORIES, "*") != 0) return 0;
    char* name;
    while (listing.Next(name) == 0) {
        // The filter is only compared with names found in the directory and never becomes part of
        // a path, so a filter such as "../x" matches nothing.
        if (filter && std::strcmp(name, filter) != 0) continue;
        if (names && names->Add(name) != 0) return SM_RC_SERVER_MALLOC_ERROR;
        if (directories && directories->Add((root + "/" + name).c_str()) != 0)
            return SM_RC_SERVER_MALLOC_ERROR;
        if (descriptions) {
            Stanza file("Language::List");
            const char* description = nullptr;
            if (file.open(languageFile(root, name).c_str(), 0) == 0)
                description = file.Get("Info", "Description");
            // A language without a readable description still adds an empty one, which keeps the
            // indexes of the lists aligned.
            if (descriptions->Add(description ? description : "") != 0)
                return SM_RC_SERVER_MALLOC_ERROR;
        }
    }
    return 0;
}

int Language::Exists(const char* language, char*& out)
{
    // Uses the buffer of Map_To_Directory, so this call also overwrites a path obtained from
    // there.
    if (mapInto(languageDirName, language, "", out) != 0) return 0;
    struct stat status;
    if (stat(out, &status) != 0) {
        out = nullptr;
        return 0;
    }
    return 1;
}
