// System variables of the engine server.
//
// Twelve variables name the server's directories and a few switches.  Each
// value comes from the process environment, else from the "Variables"
// stanza of the engine configuration file, else from another variable with a
// fixed suffix (SPCH_ROOT from SPCH_BIN and back, the others from SPCH_ROOT
// or SPCH_RW).  Values are worked out on first use and kept until sysvend.
#ifndef KADO_ENGINE_SYSVARS_H
#define KADO_ENGINE_SYSVARS_H

class Stanza;

// Index into EnvVars.
enum SystemVariableId {
    SPCH_NONE = 0,     // fixed empty value
    SPCH_ROOT = 1,     // installation root (SPCH_BIN "/..")
    SPCH_BIN = 2,      // program directory (SPCH_ROOT "/bin")
    SPCH_RW = 3,       // root of the writable data (SPCH_ROOT)
    SPCH_USERS = 4,    // user database (SPCH_RW "/users")
    SPCH_DUF = 5,      // client's default-user file (SPCH_USERS "/client.dfl")
    SPCH_RO = 6,       // read-only data (SPCH_ROOT "/vocabs" when readable)
    SPCH_PATH = 7,     // pronunciation pools (SPCH_RO "/langs/%L/pools")
    SPCH_RUN = 8,      // run directory (SPCH_RW "/temp")
    SPCH_TRN = 9,      // (SPCH_RW "/temp")
    SPCH_LOG = 10,     // saved utterances and traces (SPCH_RW "/temp")
    SPCH_PCMFMT = 11,  // format of saved audio (empty)
    SPCH_PCMSAV = 12   // switch for saving audio (empty)
};

struct EnvVar {
    const char* name;
    char* value;  // owned; null until worked out
    SystemVariableId parent;
    const char* suffix;
};

extern EnvVar EnvVars[];
extern const int nEntries;  // 13

// Loads the variables from the "Variables" stanza of an open configuration.
void sysvars(Stanza& config);
// Opens the configuration at path (null: the path in SPCH_CFG; none: an empty
// configuration) read-only, loads the variables and closes it unchanged.
void sysvars(const char* path);

// The value of a variable (0..12), worked out on first use.  The text belongs
// to the table.
const char* sysvget(SystemVariableId id);
// The value of the variable of that name (SPCH_ROOT .. SPCH_PCMSAV), or null.
const char* sysvget(const char* name);
// Replaces the cached value of a variable (1..12) by a copy of text (null
// counts as empty); returns the copy.
const char* sysvset(SystemVariableId id, const char* text);
// Frees the cached values; the next sysvget loads the variables again.
void sysvend();

#endif
