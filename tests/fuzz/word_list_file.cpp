// The server's word list over arbitrary spellings files: the list holds the
// file's NUL-ended spellings in order and nothing of a last one without its
// NUL; it is walked, searched and, when growable, extended.  A list bound to
// its file leaves a file that, read again, holds the list's words.
//
// Input: options (1 byte: growable, entry 0, sorted, case-insensitive,
// unknown word), then 1 byte: bit 0 bound to the file, bit 1 the double-byte
// code page, bits 2-3 the number of words added; then the file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "wordlst.h"

namespace {

struct WordListFileScratch {
    std::string dir;
    ~WordListFileScratch()
    {
        std::remove((dir + "/w.spl").c_str());
        rmdir(dir.c_str());
    }
};

const std::string& wordListFileDir()
{
    static const WordListFileScratch scratch{[] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/kado-fuzz-wordfile-XXXXXX";
        if (!mkdtemp(&dir[0])) abort();
        return dir;
    }()};
    return scratch.dir;
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    if (std::fclose(f) != 0) abort();
}

// The spellings of every word index of the list.
std::vector<std::string> words(_Word_List& list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        const char* s = list.Get(i);
        if (!s) abort();
        out.push_back(s);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1 << 16) return 0;
    const int flags = (data[0] & (WL_GROWABLE | WL_ENTRY0 | WL_SORTED | WL_NOCASE | WL_UNKNOWN)) |
                      ((data[1] & 0x01) ? WL_FILE : 0);
    vt_set_cp((data[1] & 0x02) ? 932 : 1252);
    const int adds = (data[1] >> 2) & 0x03;
    const uint8_t* contents = data + 2;
    const size_t length = size - 2;
    const std::string path = wordListFileDir() + "/w.spl";
    writeBytes(path, contents, length);

    // The spellings the file holds: each ended by a NUL inside it.
    std::vector<std::string> spellings;
    const bool unknown = (flags & (WL_ENTRY0 | WL_UNKNOWN)) == (WL_ENTRY0 | WL_UNKNOWN);
    if (unknown) spellings.push_back("");
    for (size_t i = 0, begin = 0; i < length; ++i) {
        if (contents[i] != 0) continue;
        spellings.emplace_back(reinterpret_cast<const char*>(contents + begin), i - begin);
        begin = i + 1;
    }

    std::vector<std::string> held;
    {
        _Word_List list("fuzz", nullptr);
        const int n = list.Initialize(path.c_str(), flags, nullptr);
        if (n != (int)spellings.size()) abort();
        if (words(list, n) != spellings) abort();
        if (list.Get(-1) || list.Get(n)) abort();

        // The walk visits every word once.
        if (list.Iterate() != n) abort();
        std::vector<int> seen((size_t)n, 0);
        for (int i = list.Next(); i >= 0; i = list.Next()) {
            if (i >= n) abort();
            ++seen[(size_t)i];
        }
        for (int s : seen)
            if (s != 1) abort();

        // Every spelling searched, its equal ones walked, its prefix listed.
        for (int i = 0; i < n && i < 64; ++i) {
            const std::string text = spellings[(size_t)i];
            Word_ListIterator it;
            int found = list.Find(it, text.c_str());
            if (found < -1 || found >= n) abort();
            for (int steps = 0; found >= 0 && steps <= n; ++steps) {
                found = list.Find(it, nullptr);
                if (found < -1 || found >= n) abort();
            }
            growable_array<int> prefix;
            list.FindList(text.substr(0, text.size() / 2).c_str(), prefix);
            for (int k = 0; k < prefix.count; ++k)
                if (prefix.items[k] < 0 || prefix.items[k] >= n) abort();
        }

        // Words added: each takes the next index, or none is taken.
        const char* const added[] = {"added", nullptr, "\x81"};
        int total = n;
        Word_ListIterator it;
        for (int a = 0; a < adds; ++a) {
            int index = list.Add(it, added[a]);
            if (index >= 0) {
                if (index != total) abort();
                ++total;
            }
        }
        held = words(list, total);
    }

    // A list bound to its file has left there exactly its words.
    if ((flags & WL_FILE) && (flags & WL_GROWABLE)) {
        _Word_List again("again", nullptr);
        const int n = again.Initialize(path.c_str(), flags & (WL_ENTRY0 | WL_UNKNOWN), nullptr);
        if (n != (int)held.size() || words(again, n) != held) abort();
    }
    return 0;
}
