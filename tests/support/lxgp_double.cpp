// Test double of the grammar-process open and close: a buffer counts as a
// compiled grammar when it carries "LBG1" or "LBG2" at byte 8, or is a
// "PKG1" package with a "bgf" member.  The handle is a counted token.  The
// double installs itself as the annotation chain's grammar functions.
#include "lxgp_double.h"

#include <cstdint>
#include <cstring>

#include "lxgp.h"
#include "smannot.h"

namespace {

int open_count = 0;
int close_count = 0;

uint32_t word_at(const unsigned char* bytes, int at)
{
    uint32_t value;
    std::memcpy(&value, bytes + at, 4);
    return value;
}

bool is_binary_grammar(const unsigned char* bytes, long long size)
{
    return size >= 12 &&
           (std::memcmp(bytes + 8, "LBG1", 4) == 0 || std::memcmp(bytes + 8, "LBG2", 4) == 0);
}

bool is_package_with_bgf(const unsigned char* bytes, long long size)
{
    if (size < 8 || std::memcmp(bytes, "PKG1", 4) != 0) return false;
    long long directory = word_at(bytes, 4);
    if (directory >= 0x10000 || directory > size) return false;
    for (long long at = 8; at + 8 <= directory; at += 8) {
        char name[5] = {};
        std::memcpy(name, bytes + at, 4);
        if (std::strcmp(name, "bgf") == 0) return true;
    }
    return false;
}

const bool installed = (SmSetGrammarFunctions(lxgpOpen, lxgpClose), true);

}  // namespace

extern "C" int lxgpOpen(const void* buffer, int size, int, void** handle)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    if (!bytes || !(is_binary_grammar(bytes, size) || is_package_with_bgf(bytes, size))) return 1;
    ++open_count;
    if (handle) *handle = new int(open_count);
    return 0;
}

extern "C" void lxgpClose(void* handle)
{
    if (!handle) return;
    ++close_count;
    delete static_cast<int*>(handle);
}

namespace kado_test {

int grammar_opens() { return installed ? open_count : 0; }
int grammar_closes() { return close_count; }

}  // namespace kado_test
