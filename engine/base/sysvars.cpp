// System variables of the engine server.
#include "sysvars.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "getreg.h"
#include "nlsfunc.h"
#include "stanza.h"

namespace {

// Value of the SPCH_NONE row: being non-null, it ends the parent recursion in sysvget. It is not
// heap memory, so replace must not be called for that row.
char kEmpty[] = "";
bool inited = false;

char* copyOf(const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Takes ownership of value, which must be null or come from malloc as in copyOf. Pointers sysvget
// returned earlier for this id become invalid.
void replace(SystemVariableId id, char* value)
{
    std::free(EnvVars[id].value);
    EnvVars[id].value = value;
}

// A configuration value: "$NAME/rest" takes the environment variable NAME
// (empty when unset) in front of "/rest".
std::string expand(const char* value)
{
    if (value[0] != '$') return value;
    const char* slash = vt_strchr(value + 1, '/');
    std::string name =
        slash ? std::string(value + 1, (size_t)(slash - value - 1)) : std::string(value + 1);
    const char* env = getreg(name.c_str());
    std::string result = env ? env : "";
    if (slash) result += slash;
    return result;
}

std::string currentDirectory()
{
    std::string dir(4096, '\0');
    while (getcwd(&dir[0], dir.size()) == nullptr) {
        if (errno != ERANGE) return ".";
        dir.resize(dir.size() * 2);
    }
    // Drops the zero padding, so that text appended later follows the path directly.
    dir.resize(std::strlen(dir.c_str()));
    return dir;
}

}  // namespace

// Rows are indexed by SystemVariableId, so their order must match it. A null value means not
// resolved yet; sysvget then joins the parent's value and the suffix. SPCH_ROOT and SPCH_BIN are
// each other's parent, so one of them needs a value before either is derived.
EnvVar EnvVars[] = {
    {"SPCH_NONE", kEmpty, SPCH_NONE, ""},       {"SPCH_ROOT", nullptr, SPCH_BIN, "/.."},
    {"SPCH_BIN", nullptr, SPCH_ROOT, "/bin"},   {"SPCH_RW", nullptr, SPCH_ROOT, ""},
    {"SPCH_USERS", nullptr, SPCH_RW, "/users"}, {"SPCH_DUF", nullptr, SPCH_USERS, "/client.dfl"},
    {"SPCH_RO", nullptr, SPCH_ROOT, "/vocabs"}, {"SPCH_PATH", nullptr, SPCH_RO, "/langs/%L/pools"},
    {"SPCH_RUN", nullptr, SPCH_RW, "/temp"},    {"SPCH_TRN", nullptr, SPCH_RW, "/temp"},
    {"SPCH_LOG", nullptr, SPCH_RW, "/temp"},    {"SPCH_PCMFMT", nullptr, SPCH_NONE, ""},
    {"SPCH_PCMSAV", nullptr, SPCH_NONE, ""},
};

const int nEntries = sizeof EnvVars / sizeof EnvVars[0];

void sysvars(Stanza& config)
{
    int count = config.Num_Tags("Variables");
    for (int i = 0; i < count; ++i) {
        const char* name = config.Tag_Name("Variables", i);
        const char* value = config.Get("Variables", i);
        if (name == nullptr || value == nullptr) continue;
        for (int id = 1; id < nEntries; ++id) {
            if (std::strcmp(name, EnvVars[id].name) != 0) continue;
            // A value from getreg wins over the configured one. When a tag occurs twice, the later
            // one replaces the earlier.
            const char* env = getreg(name);
            replace((SystemVariableId)id, copyOf(env ? std::string(env) : expand(value)));
            break;
        }
    }

    // Gives the SPCH_ROOT and SPCH_BIN pair a starting value, without which sysvget would recurse
    // between them. As a last resort the configuration file's folder becomes SPCH_BIN:
    // "/opt/k/engine.cfg" gives "/opt/k", from which SPCH_ROOT becomes "/opt".
    if (EnvVars[SPCH_BIN].value == nullptr && EnvVars[SPCH_ROOT].value == nullptr) {
        if (const char* bin = getreg("SPCH_BIN")) {
            replace(SPCH_BIN, copyOf(bin));
        } else if (const char* root = getreg("SPCH_ROOT")) {
            replace(SPCH_ROOT, copyOf(root));
        } else {
            const char* path = config.Path() ? config.Path() : "";
            const char* slash = vt_strrchr(path, '/');
            replace(SPCH_BIN,
                    copyOf(slash ? std::string(path, (size_t)(slash - path)) : currentDirectory()));
        }
    }
    inited = true;
}

void sysvars(const char* path)
{
    if (path == nullptr) path = getreg("SPCH_CFG");
    Stanza config("sysvars");
    // The result can be ignored: without a readable file Num_Tags gives -1, the loop does not run
    // and the defaults apply.
    if (path != nullptr) config.open(path, 0);
    sysvars(config);
    config.close();
}

// Looks for a stored value, then getreg, then derives from the parent. The result is stored, so
// changing a parent later does not alter variables already derived from it.
const char* sysvget(SystemVariableId id)
{
    if (id < 0 || id >= nEntries) return nullptr;
    if (!inited) sysvars((const char*)nullptr);
    EnvVar& entry = EnvVars[id];
    if (entry.value != nullptr) return entry.value;
    if (const char* env = getreg(entry.name)) {
        entry.value = copyOf(env);
        return entry.value;
    }
    const char* parent = sysvget(entry.parent);
    if (parent == nullptr) parent = "";
    std::string value;
    // Cuts the last component instead of appending: "/opt/k/bin" gives "/opt/k", while "bin",
    // having no slash, gives "bin/..".
    if (std::strcmp(entry.suffix, "/..") == 0) {
        const char* slash = vt_strrchr(parent, '/');
        value = slash ? std::string(parent, (size_t)(slash - parent)) : std::string(parent) + "/..";
    } else if (id == SPCH_RO) {
        value = std::string(parent) + entry.suffix;
        // Falls back to the parent folder itself when the subfolder cannot be read.
        if (access(value.c_str(), R_OK) != 0) value = parent;
    } else {
        value = std::string(parent) + entry.suffix;
    }
    entry.value = copyOf(value);
    return entry.value;
}

const char* sysvget(const char* name)
{
    if (name == nullptr) return nullptr;
    // Starts at 1, so the name "SPCH_NONE" gives null, although its id gives an empty string.
    for (int id = 1; id < nEntries; ++id)
        if (std::strcmp(name, EnvVars[id].name) == 0) return sysvget((SystemVariableId)id);
    return nullptr;
}

const char* sysvset(SystemVariableId id, const char* text)
{
    if (id <= SPCH_NONE || id >= nEntries) return nullptr;
    // A null text counts as empty: clearing SPCH_BIN or SPCH_ROOT would leave
    // the two to be derived from each other without end.
    replace(id, copyOf(text ? text : ""));
    return EnvVars[id].value;
}

// Invalidates the pointers handed out for these rows; the next sysvget loads the configuration
// again.
void sysvend()
{
    for (int id = 1; id < nEntries; ++id)
        replace((SystemVariableId)id, nullptr);
    inited = false;
}
