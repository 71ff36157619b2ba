// Per-user defaults.
#include "defaults.h"

#include "records.h"
#include "server_text.h"
#include "stanza.h"
#include "userid.h"

namespace {

// Reads and writes a user's text defaults, one tag per call, in the stanza file that the user name
// maps to. Each call opens the file anew, so nothing is cached between calls. Each text query has
// its own static buffer, shared by all users and objects: a result lasts until the next query of
// the same kind. The audio settings touch no file and answer with constants.
char topicsValue[kValueBuffer];
char taskidValue[kValueBuffer];
char enrollidValue[kValueBuffer];

const char kStanza[] = "Defaults";

int query(const char* user, const char* tag, char (&buffer)[kValueBuffer], char*& out)
{
    // Done before anything can fail, so an error leaves the caller an empty string, not the
    // previous user's value.
    buffer[0] = '\0';
    out = buffer;
    Userid users;
    char* path;
    if (users.Map_To_Udes_File(user, path) != 0) return RECORD_NOT_OPENED;
    Stanza file("Defaults");
    if (file.open(path, 0) != 0) return RECORD_NOT_OPENED;
    const char* value = file.Get(kStanza, tag);
    if (value == nullptr) return RECORD_TAG_MISSING;
    copyValue(buffer, sizeof(buffer), value);
    return 0;
}

int set(const char* user, const char* tag, const char* text)
{
    Userid users;
    char* path;
    if (users.Map_To_Udes_File(user, path) != 0) return RECORD_NOT_OPENED;
    Stanza file("Defaults");
    if (file.open(path, 1) != 0) return RECORD_NOT_OPENED;
    int changed = file.Set(kStanza, tag, text);
    // The close runs even after a failed Set, and its result counts too: 0 is returned only when
    // both succeed.
    int written = file.close();
    return changed == 0 && written == 0 ? 0 : RECORD_NOT_WRITTEN;
}

int fixed(int& out, int value)
{
    out = value;
    return 0;
}

}  // namespace

int Defaults::Query_Topics(const char* user, char*& out)
{
    return query(user, "Default_Topics", topicsValue, out);
}

int Defaults::Query_Taskid(const char* user, char*& out)
{
    return query(user, "Default_Taskid", taskidValue, out);
}

int Defaults::Query_Enrollid(const char* user, char*& out)
{
    return query(user, "Default_Enrollid", enrollidValue, out);
}

int Defaults::Set_Topics(const char* user, const char* text)
{
    return set(user, "Default_Topics", text);
}

int Defaults::Set_Taskid(const char* user, const char* text)
{
    return set(user, "Default_Taskid", text);
}

int Defaults::Set_Enrollid(const char* user, const char* text)
{
    return set(user, "Default_Enrollid", text);
}

int Defaults::Query_Audio_Device(int& out) { return fixed(out, 1); }

int Defaults::Query_Audio_Input_Mode(int& out) { return fixed(out, 1); }

int Defaults::Query_Audio_Input_Gain(int& out) { return fixed(out, 50); }

int Defaults::Query_Audio_Output_Mode(int& out) { return fixed(out, 512); }

int Defaults::Query_Audio_Output_Gain(int& out) { return fixed(out, 50); }

// The audio setters drop their argument and return 1, not 0; after Set_Audio_Input_Gain(80) the
// query still gives 50.
int Defaults::Set_Audio_Device(int) { return 1; }

int Defaults::Set_Audio_Input_Mode(int) { return 1; }

int Defaults::Set_Audio_Input_Gain(int) { return 1; }

int Defaults::Set_Audio_Output_Mode(int) { return 1; }

int Defaults::Set_Audio_Output_Gain(int) { return 1; }
