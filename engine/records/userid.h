// User records.
//
// The user database keeps one directory per user under the users root
// (SPCH_USERS when the object is made), named after the user id and holding
// the user record "<user>.uid" (stanzas "User", "Info" and "Defaults"), the
// user's enrollment records and the user's other files.  Userid finds the
// directory, tests that a user exists, reads and writes the record, creates
// users and lists them.
//
// A user id must name one directory entry: an empty id, "." or "..", or an
// id holding "/" or "\" is refused like a missing user, and so is a path
// that would not fit its buffer, so no operation opens a file outside the
// users root.  Paths and answers are handed out in buffers of each
// operation, shared by every Userid and overwritten by the next call that
// writes them; answers longer than 511 characters are cut.
#ifndef KADO_ENGINE_USERID_H
#define KADO_ENGINE_USERID_H

#include <memory>

#include "corvane.h"

class StrLst;

class Userid : public Corvane {
public:
    Userid();
    ~Userid() override = default;
    Userid(const Userid&) = delete;
    Userid& operator=(const Userid&) = delete;

    // The user directory: 0 with the path in `out`, or -1 with `out` null
    // for a refused id.
    int Map_To_Directory(const char* user, char*& out);
    // The user record's path (the directory too): 0, or -1 as above.
    int Map_To_Udes_File(const char* user, char*& out);
    // 1 when the user record exists, else 0.
    int Exists(const char* user);

    // [User] Name: 0 (empty when the tag is absent), or -1 when the record
    // cannot be opened.
    int Query_Name(const char* user, char*& out);
    // [User] Description: 0, or -1 (empty) when the record cannot be opened
    // or the tag is absent.
    int Query_Description(const char* user, char*& out);
    // [Info] item: 0, or -1 (empty) as above.  "sm_user_directory" answers
    // the user directory without opening the record.
    int Query_Info(const char* user, const char* item, char*& out);
    // [Info] item = value: 0, or -1 for the reserved items
    // ("sm_user_directory", "sm_user_trained"), a record that cannot be
    // opened, a refused change or a failed write (the record then stays as
    // it was).
    int Set_Info(const char* user, const char* item, const char* value);
    // 0 when [User] Display is exactly "False" or the record cannot be
    // opened, else 1.
    int Displayable(const char* user);
    // Makes the user directory and a new record (replacing an old one; the
    // user's other files stay): [User] Name and Description when given,
    // Password "*", [Info] Version "10.0".  0 or -1 (a record the call made
    // and could not write is removed again).
    int Create(const char* user, const char* name, const char* description);
    // 0 when [User] Administrator is a leading part of "true" in any case
    // (four characters compared at most, so "trueblue" counts) and not
    // empty, else -1.  The second argument is not consulted.
    int Is_Sys_Admin(const char* user, const char* unused);
    // Fills the lists (given initialised) with the id, name and description
    // of every displayable user with a record, in listing order.  0, or 61
    // with the lists emptied when one cannot grow.
    int List(StrLst& ids, StrLst& names, StrLst& descriptions);
    // Passwords are not kept: 1 and 0.
    int Verify_Password(const char* user, const char* password);
    int Change_Password(const char* user, const char* old_password, const char* new_password);

    // The users root the object was made with (empty when SPCH_USERS had no
    // value: every user id is then refused).
    const char* users_root() const { return users_root_.get(); }

private:
    std::unique_ptr<char[]> users_root_;
};

#endif
