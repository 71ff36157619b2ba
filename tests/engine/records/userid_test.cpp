// User records: creation and the record read back, the administrator test,
// the listing of users, the info items, and ids that would leave the users
// root.
#include "userid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../record_fixture.h"
#include "stanza.h"
#include "strlst.h"

namespace {

using UseridTest = RecordTest;

// The tag names of a stanza of a record, in file order.
std::vector<std::string> tagsOf(const std::string& path, const char* stanza)
{
    // A file that cannot be opened gives the same empty vector as a stanza that is absent or has
    // no tags, so an expected empty result does not by itself show that the record is there.
    Stanza file;
    std::vector<std::string> out;
    if (file.open(path.c_str(), 0) != 0) return out;
    for (int i = 0; i < file.Num_Tags(stanza); ++i)
        out.push_back(file.Tag_Name(stanza, i));
    return out;
}

// The new record is checked twice: as raw text, which fixes the tabs and padding on disk, and
// through Stanza, which shows that the padded keys are found under their plain names.
TEST_F(UseridTest, CreateWritesANewRecord)
{
    Userid users;
    ASSERT_EQ(users.Create("u1", "Ann Smith", "Test user"), 0);
    const std::string record = tree_.userRecord("u1");
    const std::string text = kado_test::read_file(record);
    // The keys of Name and Password carry blanks that line the equals signs
    // up; the reader drops them.
    EXPECT_TRUE(kado_test::contains(text, "\tName       \t= Ann Smith\n")) << text;
    EXPECT_TRUE(kado_test::contains(text, "\tPassword   \t= *\n")) << text;
    // The vectors are compared in order, so this fixes the sequence of the tags in the file as
    // well as which ones are written.
    EXPECT_EQ(tagsOf(record, "User"),
              (std::vector<std::string>{"Name", "Description", "Password"}));
    EXPECT_EQ(tagsOf(record, "Info"), (std::vector<std::string>{"Version"}));
    Stanza file;
    ASSERT_EQ(file.open(record.c_str(), 0), 0);
    EXPECT_STREQ(file.Get("User", "Name"), "Ann Smith");
    EXPECT_STREQ(file.Get("User", "Description"), "Test user");
    EXPECT_STREQ(file.Get("User", "Password"), "*");
    EXPECT_STREQ(file.Get("Info", "Version"), "10.0");
    // The user's directory did not exist before, so Create has to make it as well as the record
    // inside it.
    struct stat status;
    ASSERT_EQ(stat(tree_.userDir("u1").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(users.Exists("u1"), 1);
}

TEST_F(UseridTest, CreateOfAnExistingUserReplacesTheRecordAndKeepsItsFiles)
{
    // The old record holds an Administrator tag and a Defaults stanza that Create never writes. If
    // Create merged into the old record instead of replacing it, one of them would still be there
    // afterwards.
    tree_.user("u1",
               "User:\n\tName = Old\n\tAdministrator = true\nDefaults:\n\tDefault_Taskid = t\n");
    const std::string other = tree_.enrollment("u1", "e1", "Enroll:\n\tLanguage = enu\n");
    Userid users;
    ASSERT_EQ(users.Create("u1", "", nullptr), 0);
    // An empty name writes no Name; a missing description no Description.
    EXPECT_EQ(tagsOf(tree_.userRecord("u1"), "User"), (std::vector<std::string>{"Password"}));
    EXPECT_EQ(tagsOf(tree_.userRecord("u1"), "Defaults"), std::vector<std::string>{});
    EXPECT_EQ(kado_test::read_file(other), "Enroll:\n\tLanguage = enu\n");
    // A record without a Name still answers 0 with an empty string; it is not treated as a failed
    // query.
    char* name = nullptr;
    EXPECT_EQ(users.Query_Name("u1", name), 0);
    EXPECT_STREQ(name, "");
}

TEST_F(UseridTest, AdministratorsByTheLeadingPartOfTrue)
{
    // One value of the Administrator tag and the answer it must give: 0 for an administrator, -1
    // for anyone else.
    struct Case {
        const char* value;  // null: no Administrator tag
        int result;
    };
    // Case is ignored and the comparison runs over the shorter of the value and "true". So "t" and
    // "tru" pass as beginnings of the word, and "trueblue" passes because it starts with it. An
    // empty value would match over zero characters, yet it must be refused, like a missing tag.
    const Case cases[] = {
        {"true", 0}, {"TRUE", 0},   {"True", 0}, {"t", 0}, {"tru", 0},    {"trueblue", 0},
        {"yes", -1}, {"false", -1}, {"1", -1},   {"", -1}, {nullptr, -1},
    };
    // One object serves all the rounds while the record is rewritten beneath it, so an answer
    // remembered from an earlier round would fail as soon as the expected result changes.
    Userid users;
    for (const Case& c : cases) {
        std::string text = "User:\n\tName = A\n";
        if (c.value) text += std::string("\tAdministrator = ") + c.value + "\n";
        tree_.user("admin", text);
        EXPECT_EQ(users.Is_Sys_Admin("admin", "ignored"), c.result) << (c.value ? c.value : "none");
    }
    // A user without a record is no administrator, and the second argument may be null.
    EXPECT_EQ(users.Is_Sys_Admin("nobody", nullptr), -1);
}

TEST_F(UseridTest, ListShowsTheDisplayableUsersWithRecords)
{
    tree_.user("ann", "User:\n\tName = Ann\n\tDescription = first\n");
    tree_.user("bob", "User:\n\tName = Bob\n\tDisplay = false\n");  // shown: not "False"
    tree_.user("cid", "User:\n\tName = Cid\n\tDisplay = False\n");  // hidden
    // No Display tag at all: the user is shown by default, and the missing Name becomes an empty
    // entry in the list.
    tree_.user("dan", "User:\n\tDescription = no name\n");
    kado_test::RecordTree::makeDirectory(tree_.userDir("empty"));  // no record
    // The record in this directory is complete, so only the leading dot of its name can keep it
    // out of the list.
    kado_test::RecordTree::makeDirectory(tree_.userDir(".hidden"));
    tree_.file("users/.hidden/.hidden.uid", "User:\n\tName = H\n");
    // A record lying directly in the users root, outside a directory of its own, does not make a
    // user.
    tree_.file("users/plain.uid", "User:\n\tName = not a directory\n");
    capture();

    // The three lists are filled in step: the entries at one index belong to the same user, so
    // their sizes must agree even where a name or description is empty.
    StrLst ids, names, descriptions;
    for (StrLst* list : {&ids, &names, &descriptions})
        ASSERT_EQ(list->Initialize(2, 8), 0);
    Userid users;
    ASSERT_EQ(users.List(ids, names, descriptions), 0);
    ASSERT_EQ(ids.Size(), 3);
    ASSERT_EQ(names.Size(), 3);
    ASSERT_EQ(descriptions.Size(), 3);
    // The rows go into a set because the order in which a directory is read is not fixed. With
    // three entries asserted above, a duplicate would leave fewer than three rows and fail the
    // comparison.
    std::set<std::string> rows;
    for (int i = 0; i < ids.Size(); ++i)
        rows.insert(std::string(ids.Member(i)) + "|" + names.Member(i) + "|" +
                    descriptions.Member(i));
    EXPECT_EQ(rows, (std::set<std::string>{"ann|Ann|first", "bob|Bob|", "dan||no name"}));
    // The directory without a record is passed by silently.
    EXPECT_TRUE(capture().messages.empty());

    // Only the exact spelling "False" hides a user, and a directory without a record counts as not
    // displayable too.
    EXPECT_EQ(users.Displayable("cid"), 0);
    EXPECT_EQ(users.Displayable("bob"), 1);
    EXPECT_EQ(users.Displayable("empty"), 0);

    // A users root that cannot be listed gives empty lists.
    sysvset(SPCH_USERS, tree_.file("nothing", "").c_str());
    // The lists still hold the three rows of the first call, so the size of 0 below also shows
    // that List empties them before it fills them.
    Userid elsewhere;
    EXPECT_EQ(elsewhere.List(ids, names, descriptions), 0);
    EXPECT_EQ(ids.Size(), 0);
}

TEST_F(UseridTest, ListOfListsThatCannotGrow)
{
    tree_.user("ann", "User:\n\tName = Ann\n");
    StrLst ids, names, descriptions;  // never initialised: they cannot take an entry
    // Only the id list can take an entry, so the failure comes at the name list, with an id
    // already accepted or about to be.
    ASSERT_EQ(ids.Initialize(2, 8), 0);
    Userid users;
    EXPECT_EQ(users.List(ids, names, descriptions), 61);
    // The id list must end up empty although it had room: a failed call leaves no id without its
    // name and description.
    EXPECT_EQ(ids.Size(), 0);
    Captured got = capture();
    // Exactly one message, number 1, is expected; its arguments name the method and the list that
    // could not grow.
    ASSERT_EQ(got.numbers(), std::vector<int>{1});
    EXPECT_EQ(got.messages[0].args[1].text, "Userid::List");
    EXPECT_EQ(got.messages[0].args[2].text, "name_list");
    EXPECT_TRUE(got.has_line("Unable to grow name list"));
}

TEST_F(UseridTest, NamesDescriptionsAndInfoItems)
{
    tree_.user("u1",
               "User:\n\tAdministrator = t\nInfo:\n\tVersion = 10.0\n\tSM_USER_DIRECTORY = x\n");
    Userid users;
    // A missing Name answers 0 but a missing Description answers -1. Both set the pointer to an
    // empty string, so a caller can print the result without a null check but must look at the
    // return value to learn that the description is missing.
    char* out = nullptr;
    EXPECT_EQ(users.Query_Name("u1", out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(users.Query_Description("u1", out), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(users.Query_Info("u1", "Version", out), 0);
    EXPECT_STREQ(out, "10.0");
    EXPECT_EQ(users.Query_Info("u1", "Missing", out), -1);
    EXPECT_STREQ(out, "");
    // The directory is answered even for a user that does not exist; the
    // upper-case name is an ordinary item.
    EXPECT_EQ(users.Query_Info("ghost", "sm_user_directory", out), 0);
    EXPECT_EQ(std::string(out), tree_.userDir("ghost"));
    EXPECT_EQ(users.Query_Info("u1", "SM_USER_DIRECTORY", out), 0);
    EXPECT_STREQ(out, "x");
    EXPECT_EQ(users.Exists("ghost"), 0);
    // A directory alone is not a user; Exists asks for the record in it.
    kado_test::RecordTree::makeDirectory(tree_.userDir("bare"));
    EXPECT_EQ(users.Exists("bare"), 0);

    // The reserved items are refused and the record is left as it was.
    const std::string before = kado_test::read_file(tree_.userRecord("u1"));
    EXPECT_EQ(users.Set_Info("u1", "sm_user_trained", "TRUE"), -1);
    EXPECT_EQ(users.Set_Info("u1", "sm_user_directory", "/tmp"), -1);
    EXPECT_EQ(kado_test::read_file(tree_.userRecord("u1")), before);
    // An item the record does not have yet is added, and it can be read back at once through the
    // same object.
    EXPECT_EQ(users.Set_Info("u1", "colour", "blue"), 0);
    EXPECT_EQ(users.Query_Info("u1", "colour", out), 0);
    EXPECT_STREQ(out, "blue");
    // Set_Info changes existing users only; it must not bring a record into being for an unknown
    // id.
    EXPECT_EQ(users.Set_Info("ghost", "colour", "blue"), -1);
    EXPECT_EQ(users.Exists("ghost"), 0);

    // Each operation answers in a buffer of its own.
    char* name = nullptr;
    char* description = nullptr;
    tree_.user("u2", "User:\n\tName = N\n\tDescription = D\n");
    ASSERT_EQ(users.Query_Name("u2", name), 0);
    ASSERT_EQ(users.Query_Description("u2", description), 0);
    // Both pointers are read only after both queries have run. With one shared buffer, name would
    // show "D" here.
    EXPECT_STREQ(name, "N");
    EXPECT_STREQ(description, "D");

    EXPECT_EQ(users.Verify_Password("u1", "x"), 1);
    EXPECT_EQ(users.Change_Password("u1", "x", "y"), 0);
}

TEST_F(UseridTest, LongValuesAreCutToTheirBuffers)
{
    const std::string longName(2000, 'n');
    tree_.user("u1", "User:\n\tName = " + longName + "\n\tDescription = " + longName + "\n");
    Userid users;
    char* out = nullptr;
    ASSERT_EQ(users.Query_Name("u1", out), 0);
    // The answer keeps the first 511 of the 2000 characters and the call still returns 0, so the
    // caller is not told about the cut.
    EXPECT_EQ(std::string(out), longName.substr(0, 511));
    ASSERT_EQ(users.Query_Description("u1", out), 0);
    EXPECT_EQ(std::string(out), longName.substr(0, 511));
    // A users root too long for the paths refuses every id.
    sysvset(SPCH_USERS, std::string(4090, 'r').c_str());
    Userid deep;
    // The root has 4090 characters. Adding "/u1" makes 4093, which is still answered. The record
    // path adds "/u12345/u12345.uid", 18 more, which makes 4108; that is refused, and the pointer
    // is set to null.
    EXPECT_EQ(deep.Map_To_Directory("u1", out), 0);
    EXPECT_EQ(deep.Map_To_Udes_File("u12345", out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(UseridTest, AFailedWriteLeavesTheRecordWhole)
{
    tree_.user("u1", "User:\n\tName = Ann\n");
    // The rewrite goes through "u1.uid~"; a directory in its place makes it
    // fail.
    kado_test::RecordTree::makeDirectory(tree_.userRecord("u1") + "~");
    // A directory cannot be opened as a file for writing whatever the permissions are, so the
    // failure also happens when the test runs as root.
    Userid users;
    EXPECT_EQ(users.Set_Info("u1", "colour", "blue"), -1);
    EXPECT_EQ(kado_test::read_file(tree_.userRecord("u1")), "User:\n\tName = Ann\n");
    // Create would replace the whole record, so it shows best that the old file stays in place
    // until the new one has been written.
    EXPECT_EQ(users.Create("u1", "Bob", nullptr), -1);
    EXPECT_EQ(kado_test::read_file(tree_.userRecord("u1")), "User:\n\tName = Ann\n");
}

// A new user whose record cannot be written is not left half made: no
// empty record makes it exist or shows it in the list, and the directory's
// other files stay.
TEST_F(UseridTest, AFailedCreateOfANewUserLeavesNoRecord)
{
    // A healthy neighbour gives the list one entry, so the check below tells a skipped u2 from a
    // listing that found nothing.
    tree_.user("u1", "User:\n\tName = Ann\n");
    // Writing this file gives u2 its directory before Create runs; a cleanup that removed the
    // whole directory would lose it.
    const std::string kept = tree_.file("users/u2/kept.txt", "mine\n");
    kado_test::RecordTree::makeDirectory(tree_.userRecord("u2") + "~");
    Userid users;
    EXPECT_EQ(users.Create("u2", "Eve", nullptr), -1);
    EXPECT_EQ(users.Exists("u2"), 0);
    StrLst ids, names, descriptions;
    ASSERT_EQ(ids.Initialize(4, 16), 0);
    ASSERT_EQ(names.Initialize(4, 16), 0);
    ASSERT_EQ(descriptions.Initialize(4, 16), 0);
    ASSERT_EQ(users.List(ids, names, descriptions), 0);
    ASSERT_EQ(ids.Size(), 1);
    EXPECT_STREQ(ids.Member(0), "u1");
    EXPECT_EQ(kado_test::read_file(kept), "mine\n");
}

TEST_F(UseridTest, IdsThatWouldLeaveTheUsersRootAreRefused)
{
    // Decoys where the refused ids would lead.
    const std::string decoy =
        "User:\n\tName = Decoy\n\tAdministrator = true\nInfo:\n\tVersion = 1\n";
    // An id is used twice in a record path, as directory and as file name. "../x" gives
    // users/../x/../x.uid, which is x.uid and resolves only if the directory x exists. ".." gives
    // users/../...uid, which is ...uid in the root of the tree, "." gives users/./..uid, and "a/b"
    // gives users/a/b/a/b.uid.
    tree_.file("x.uid", decoy);
    kado_test::RecordTree::makeDirectory(files_.file("x"));
    tree_.file("x/x.uid", decoy);
    tree_.file("...uid", decoy);
    kado_test::RecordTree::makeDirectory(tree_.userDir("a"));
    kado_test::RecordTree::makeDirectory(tree_.userDir("a") + "/b");
    kado_test::RecordTree::makeDirectory(tree_.userDir("a") + "/b/a");
    tree_.file("users/a/b/a/b.uid", decoy);
    tree_.file("users/..uid", decoy);
    tree_.file("users/a\\b.uid", decoy);

    Userid users;
    for (const char* id :
         {"", ".", "..", "a/b", "../x", "a\\b", static_cast<const char*>(nullptr)}) {
        const std::string shown = id ? id : "null";
        // The pointer starts out non-null, so finding it null afterwards proves that the refusing
        // call cleared it.
        char* out = reinterpret_cast<char*>(this);
        EXPECT_EQ(users.Map_To_Directory(id, out), -1) << shown;
        EXPECT_EQ(out, nullptr) << shown;
        EXPECT_EQ(users.Map_To_Udes_File(id, out), -1) << shown;
        EXPECT_EQ(users.Exists(id), 0) << shown;
        EXPECT_EQ(users.Query_Name(id, out), -1) << shown;
        EXPECT_STREQ(out, "") << shown;
        EXPECT_EQ(users.Query_Description(id, out), -1) << shown;
        EXPECT_EQ(users.Query_Info(id, "Version", out), -1) << shown;
        // This item is answered even for users that do not exist, so the id itself has to be
        // checked before it is served.
        EXPECT_EQ(users.Query_Info(id, "sm_user_directory", out), -1) << shown;
        EXPECT_EQ(users.Set_Info(id, "Version", "2"), -1) << shown;
        EXPECT_EQ(users.Displayable(id), 0) << shown;
        EXPECT_EQ(users.Is_Sys_Admin(id, nullptr), -1) << shown;
        EXPECT_EQ(users.Create(id, "Eve", nullptr), -1) << shown;
    }
    // Set_Info and Create have run with all the ids by now; a write through one of them would have
    // changed a decoy.
    for (const char* path :
         {"x.uid", "x/x.uid", "...uid", "users/a/b/a/b.uid", "users/..uid", "users/a\\b.uid"})
        EXPECT_EQ(kado_test::read_file(files_.file(path)), decoy) << path;
    // Create of "a/b" must not have left a directory next to the decoy b.uid either.
    struct stat status;
    EXPECT_NE(stat(files_.file("users/a/b/a/b").c_str(), &status), 0);
}

}  // namespace
