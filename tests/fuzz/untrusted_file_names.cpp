// File names of unknown origin: values a client gives (setParam,
// defineGrammar) and values read from parameter text of unknown origin (a
// package's dump) are looked up as file names, directly, through a child
// view and through a wildcard entry.  Such a name is refused (an empty
// name, or the lookup's error) or names a file in the folder of the text
// that defined it (the current folder for a client's value): as the
// system sees it (up to its first NUL) it is not absolute, no console or
// live stream, no command, no pointer, and no ".." component leads on to
// another (a name that ends in ".." or that the system sees as the folder
// itself names a folder, which no reader or writer takes as a file).  Values
// of known origin are looked up too, and must never make a lookup crash.
//
// Input: byte 0 chooses the origin (bit 0: a client's value, else
// parameter text read from "/packages/en/dump.par"; bit 1: the entry is
// "*.file", looked up through the view "module"); the rest is the value or
// the text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "param_set_kado.h"
#include "quiet_master_logger.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

std::string const kTextFile = "/packages/en/dump.par";

// Whether a ".." component is followed by another: the name then reaches
// a file outside its folder (a last ".." names a folder, which no reader or
// writer takes as a file).
bool ClimbsToAFile(std::string const& name)
{
    size_t begin = 0;
    for (;;) {
        size_t const end = name.find('/', begin);
        if (end == std::string::npos) return false;
        if (name.compare(begin, end - begin, "..") == 0) return true;
        begin = end + 1;
    }
}

// The lookup's answer for an entry of unknown origin defined in `folder`.
void CheckUntrusted(std::string const& resolved, std::string const& folder)
{
    if (resolved.empty()) return;
    Check(resolved.compare(0, folder.size(), folder) == 0);
    std::string const system(resolved.c_str());
    if (system.size() <= folder.size()) return;  // the folder itself
    std::string const seen = system.substr(folder.size());
    Check(seen[0] != '/' && seen[0] != '<' && seen != "-");
    Check(seen.find('|') == std::string::npos);
    Check(!Kado::ParameterSet::has_ptr_string_form(resolved.substr(folder.size())));
    Check(!ClimbsToAFile(seen));
}

// find_filename and find_filename_must of name in set; "" for a refusal.
std::string Lookup(Kado::ParamSet const& set, std::string const& name, bool must)
{
    try {
        return must ? set.find_filename_must(name) : set.find_filename(name, std::string());
    } catch (std::exception const&) {
        return std::string();
    }
}

void LookUpAll(Kado::ParamSet const& set, bool untrusted, std::string const& folder)
{
    for (Kado::ParamIter it(set); it; ++it) {
        std::string const name = it.get_name();
        for (bool must : {false, true}) {
            std::string const resolved = Lookup(set, name, must);
            if (untrusted) CheckUntrusted(resolved, folder);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    kado_test::quiet_master_logger();
    if (size < 1) return 0;
    bool const client = data[0] & 1;
    bool const wildcard = data[0] & 2;
    std::string const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::string const key = wildcard ? "*.file" : "module.file";

    Kado::ParamSet set;
    std::string folder;
    if (client) {
        // A client's text ends at its NUL.
        set.insert_client(key, rest.c_str());
    } else {
        folder = kTextFile.substr(0, kTextFile.rfind('/') + 1);
        try {
            std::istringstream is(rest);
            // As a package names its dump: the file is the name too.
            Kado::ParamSet read(is, kTextFile, kTextFile);
            set.insert(read, std::string());
        } catch (std::exception const&) {
            return 0;
        }
    }
    LookUpAll(set, true, folder);
    {
        Kado::ParamSet view(set, "module", true);
        for (bool must : {false, true})
            CheckUntrusted(Lookup(view, "file", must), folder);
        LookUpAll(view, true, folder);
    }
    {
        // The same values of known origin: looked up as they are.
        Kado::ParamSet trusted;
        for (Kado::ParamIter it(set); it; ++it)
            trusted.insert(it.get_name(), it.get_value(), kTextFile);
        LookUpAll(trusted, false, folder);
    }
    return 0;
}
