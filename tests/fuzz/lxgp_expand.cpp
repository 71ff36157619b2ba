// The translation of parse texts on arbitrary input: any bytes (up to the
// first NUL) as a parse text, alone and behind each of the two tag-format
// prefixes.  Every answer is 1 with a NUL-terminated program, released with
// lxgpDelete, or 0 with one of the fixed messages; nothing is read outside
// the text (the sanitizer build checks that).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lxgp.h"

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

const char* const kMessages[] = {
    "No rulename terminator",
    "Missing closing \"",
    "Missing closing }}!}",
    "Missing (){\"",
    "Missing final )",
    "Invalid parse - unexpected separator - expected ( ) {!{ \"",
    "Invalid parse - truncated?",
    "Out of memory",
};

void expandOne(const std::string& text)
{
    char* out = nullptr;
    int result = lxgpExpand(text.c_str(), &out);
    check(out != nullptr);
    if (result == 1) {
        // A whole text: its length can be taken, and it ends with a newline.
        size_t n = std::strlen(out);
        check(n > 0 && out[n - 1] == '\n');
        lxgpDelete(out);
        return;
    }
    check(result == 0);
    bool known = false;
    for (const char* message : kMessages)
        known = known || out == message || std::strcmp(out, message) == 0;
    check(known);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    expandOne(text);
    expandOne(" semantics/1.0" + text);
    expandOne(" ECMAScript-ActionTags/1.0" + text);
    return 0;
}
