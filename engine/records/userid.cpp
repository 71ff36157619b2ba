// User records.
#include "userid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "filelist.h"
#include "nlsfunc.h"
#include "records.h"
#include "server_text.h"
#include "stanza.h"
#include "strlst.h"
#include "sysvars.h"

namespace {

// Keeps each user as a stanza file below the users root. An id is mapped to its directory, then to
// the record in it, and an operation that needs the contents opens that record with a Stanza of
// its own. Paths and answers go through the static buffers below, shared by all Userid objects: a
// mapping rewrites the path buffers, and List reuses the answer buffers of Query_Name and
// Query_Description.
char userDirName[kPathBuffer];
char udesName[kPathBuffer];
char userInfo[kValueBuffer];
char userDescription[kValueBuffer];
char nameValue[kValueBuffer];

// Items that Set_Info refuses: the first is answered by Query_Info itself,
// the second by the enrollment records.
const char kItemDirectory[] = "sm_user_directory";
const char kItemTrained[] = "sm_user_trained";

bool isFalseStanzaValue(const char* value)
{
    // The match is exact, so "false" or "FALSE" does not hide a user, and neither does an absent
    // tag, which arrives as null.
    return value != nullptr && std::strcmp(value, "False") == 0;
}

// Opens the user record into `file` (read-only unless `mode` says
// otherwise): true, or false after DRQAE0004W of `routine` (naming the id
// when it was refused).
bool openUserRecord(Userid& users, const char* user, Stanza& file, const char* routine,
                    int mode = 0)
{
    char* path;
    if (users.Map_To_Udes_File(user, path) != 0) {
        fileOpenMessage(routine, user);
        return false;
    }
    if (file.open(path, mode) != 0) {
        fileOpenMessage(routine, path);
        return false;
    }
    return true;
}

}  // namespace

Userid::Userid()
{
    const char* root = sysvget(SPCH_USERS);
    // An unset value becomes an empty root, which Map_To_Directory refuses.
    if (root == nullptr) root = "";
    size_t n = std::strlen(root);
    users_root_.reset(new char[n + 1]);
    std::memcpy(users_root_.get(), root, n + 1);
}

int Userid::Map_To_Directory(const char* user, char*& out)
{
    out = nullptr;
    userDirName[0] = '\0';
    // Without the test for an empty root, "%s/%s" would turn the id "ann" into "/ann", at the top
    // of the file system.
    if (users_root_[0] == '\0' || !isEntryName(user)) return -1;
    if (!formatPath(userDirName, sizeof(userDirName), "%s/%s", users_root_.get(), user)) return -1;
    out = userDirName;
    return 0;
}

int Userid::Map_To_Udes_File(const char* user, char*& out)
{
    out = nullptr;
    udesName[0] = '\0';
    char* dir;
    if (Map_To_Directory(user, dir) != 0) return -1;
    // With the root "/u" the id "ann" gives "/u/ann/ann.uid". dir points into userDirName, a
    // different buffer from the one being written.
    if (!formatPath(udesName, sizeof(udesName), "%s/%s.uid", dir, user)) return -1;
    out = udesName;
    return 0;
}

int Userid::Exists(const char* user)
{
    char* path;
    if (Map_To_Udes_File(user, path) != 0) return 0;
    struct stat status;
    return stat(path, &status) == 0 ? 1 : 0;
}

int Userid::Query_Name(const char* user, char*& out)
{
    nameValue[0] = '\0';
    out = nameValue;
    Stanza file("Userid::Query_Name");
    if (!openUserRecord(*this, user, file, "Userid::Query_Name")) return -1;
    copyValue(nameValue, sizeof(nameValue), file.Get("User", "Name"));
    return 0;
}

int Userid::Query_Description(const char* user, char*& out)
{
    userDescription[0] = '\0';
    out = userDescription;
    Stanza file("Userid::Query_Description");
    if (!openUserRecord(*this, user, file, "Userid::Query_Description")) return -1;
    const char* value = file.Get("User", "Description");
    if (value == nullptr) return -1;
    copyValue(userDescription, sizeof(userDescription), value);
    return 0;
}

int Userid::Query_Info(const char* user, const char* item, char*& out)
{
    userInfo[0] = '\0';
    out = userInfo;
    // Answered before the record is opened, so it works for an id that has none. The path is
    // copied into userInfo so that later mappings do not change the answer.
    if (item != nullptr && std::strcmp(item, kItemDirectory) == 0) {
        char* dir;
        if (Map_To_Directory(user, dir) != 0) return -1;
        copyValue(userInfo, sizeof(userInfo), dir);
        return 0;
    }
    Stanza file("Userid::Query_Info");
    if (!openUserRecord(*this, user, file, "Userid::Query_Info")) return -1;
    const char* value = file.Get("Info", item);
    if (value == nullptr) return -1;
    copyValue(userInfo, sizeof(userInfo), value);
    return 0;
}

int Userid::Set_Info(const char* user, const char* item, const char* value)
{
    if (item != nullptr &&
        (std::strcmp(item, kItemDirectory) == 0 || std::strcmp(item, kItemTrained) == 0))
        return -1;
    Stanza file("Userid::Set_Info");
    if (!openUserRecord(*this, user, file, "Userid::Set_Info", 1)) return -1;
    int set = file.Set("Info", item, value);
    // The record is closed even after a refused Set, and explicitly, because close reports whether
    // the write worked.
    int written = file.close();
    return set == 0 && written == 0 ? 0 : -1;
}

int Userid::Displayable(const char* user)
{
    char* path;
    if (Map_To_Udes_File(user, path) != 0) return 0;
    Stanza file("Userid::Displayable");
    // Opened directly and not through openUserRecord, which would issue a message for a missing
    // record.
    if (file.open(path, 0) != 0) return 0;
    return isFalseStanzaValue(file.Get("User", "Display")) ? 0 : 1;
}

int Userid::Create(const char* user, const char* name, const char* description)
{
    char* dir;
    if (Map_To_Directory(user, dir) != 0) {
        directoryMessage("Userid::Create", user);
        return -1;
    }
    // An existing directory is kept, with the files in it. mkdir makes one level only, so the
    // users root must be there already.
    if (mkdir(dir, 0775) != 0 && errno != EEXIST) {
        directoryMessage("Userid::Create", dir);
        return -1;
    }
    // A new empty record, even where one was.
    char* path;
    if (Map_To_Udes_File(user, path) != 0) {
        fileOpenMessage("Userid::Create", user);
        return -1;
    }
    // A copy, because path points into udesName, which openUserRecord writes again.
    const std::string record = path;
    struct stat status;
    // Tested before the open, which would create the file. lstat sees a dangling link as an
    // existing entry, and an error other than ENOENT counts as not new; in neither case is
    // anything removed below.
    bool isNew = lstat(record.c_str(), &status) != 0 && errno == ENOENT;
    Stanza file("Userid::Create");
    if (!openUserRecord(*this, user, file, "Userid::Create", O_WRONLY | O_CREAT | O_TRUNC))
        return -1;
    // The blanks line the equals signs up in the file; the reader drops
    // them again.
    int set = 0;
    // The results are gathered so that one failure does not skip the later tags. Without a name
    // Query_Name still succeeds with an empty answer, while without a description
    // Query_Description gives -1.
    if (name != nullptr && *name != '\0') set |= file.Set("User", "Name       ", name);
    if (description != nullptr && *description != '\0')
        set |= file.Set("User", "Description", description);
    set |= file.Set("User", "Password   ", "*");
    set |= file.Set("Info", "Version", "10.0");
    int written = file.close();
    // After a failure the file is removed only if it was missing before, is regular now and has no
    // bytes; a partly filled one stays.
    if (set == 0 && written == 0) return 0;
    // A record this call made and could not fill goes again: left empty, it
    // would make a user that exists.
    if (isNew && lstat(record.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size == 0)
        unlink(record.c_str());
    return -1;
}

int Userid::Is_Sys_Admin(const char* user, const char*)
{
    char* path;
    if (Map_To_Udes_File(user, path) != 0) return -1;
    struct stat status;
    if (stat(path, &status) != 0) return -1;
    Stanza file("Userid::Is_Sys_Admin");
    if (file.open(path, 0) != 0) return -1;
    const char* value = file.Get("User", "Administrator");
    if (value == nullptr) return -1;
    // The value's own length, up to 4, is compared: "Tr" checks two characters and passes, "trub"
    // fails at "b" against "e".
    int n = (int)strnlen(value, 4);
    // An empty value compares nothing; it does not make an administrator.
    if (n == 0) return -1;
    return vt_strnicmp(value, "true", n) == 0 ? 0 : -1;
}

int Userid::List(StrLst& ids, StrLst& names, StrLst& descriptions)
{
    ids.Clear();
    names.Clear();
    descriptions.Clear();
    FileList listing("Userid::List");
    // A listing that cannot be opened gives 0 with the lists empty, as for no users.
    if (listing.Open(users_root_.get(), FILELIST_DIRECTORIES, "*") != 0) return 0;
    char* user;
    while (listing.Next(user) == 0) {
        // One reading of the record answers what Query_Name, Query_Description
        // and Displayable would; a directory without a record is passed by
        // quietly.
        char* path;
        if (Map_To_Udes_File(user, path) != 0) continue;
        Stanza file("Userid::List");
        if (file.open(path, 0) != 0) continue;
        if (isFalseStanzaValue(file.Get("User", "Display"))) continue;
        copyValue(nameValue, sizeof(nameValue), file.Get("User", "Name"));
        copyValue(userDescription, sizeof(userDescription), file.Get("User", "Description"));
        const char* list = nullptr;
        const char* trace = nullptr;
        // The same index in the three lists means the same user. A failure part way, such as an id
        // added without its name, would break that, so all three are emptied.
        if (ids.Add(user) != 0) {
            list = "user_list";
            trace = "Unable to grow user list";
        } else if (names.Add(nameValue) != 0) {
            list = "name_list";
            trace = "Unable to grow name list";
        } else if (descriptions.Add(userDescription) != 0) {
            list = "desc_list";
            trace = "Unable to grow description list";
        }
        if (list != nullptr) {
            storageMessage("Userid::List", list);
            engineTrace("    %-24s %s\n", "Userid::List: Error!", trace);
            ids.Clear();
            names.Clear();
            descriptions.Clear();
            return RECORD_LIST_FULL;
        }
    }
    return 0;
}

int Userid::Verify_Password(const char*, const char*) { return 1; }

int Userid::Change_Password(const char*, const char*, const char*) { return 0; }
