// Word lists over arbitrary spellings buffers: the bytes are split into
// options, offsets, a map and the buffer; the list is then searched, walked
// and, when growable, extended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "wordlst.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 1 << 20) return 0;
    // Header: flags (2 bytes), number of offsets, map kind.
    int flags = data[0] | (data[1] & 0x01) << 8;
    int nOffsets = data[2] % 8;
    int mapKind = data[3] % 4;  // 0 none, 1 two bytes a word, 2 four bytes, 3 odd size
    vt_set_cp((data[1] & 0x02) ? 932 : 1252);
    size_t at = 4;

    std::vector<int> offsets;
    if (nOffsets > 0 && at + 4 * (size_t)nOffsets <= size) {
        offsets.resize((size_t)nOffsets);
        std::memcpy(offsets.data(), data + at, 4 * (size_t)nOffsets);
        at += 4 * (size_t)nOffsets;
    }
    size_t mapLength = 0;
    std::vector<int> map;
    if (mapKind != 0 && at < size) {
        mapLength = (size - at) / 2;
        if (mapLength > 64) mapLength = 64;
        map.resize((mapLength + 3) / 4 + 1);
        std::memcpy(map.data(), data + at, mapLength);
        at += mapLength;
    }
    std::string buffer(reinterpret_cast<const char*>(data + at), size - at);
    const std::string original = buffer;

    // The map size the list expects for the words the buffer holds.
    int words = 0;
    for (char c : buffer)
        if (c == '\0') ++words;
    if ((flags & 0x84) == 0x84) ++words;
    if (flags & 0x100) ++words;
    int mapBytes = mapKind == 1 ? 2 * words : mapKind == 2 ? 4 * words : (int)mapLength;
    if ((size_t)mapBytes > mapLength) mapBytes = (int)mapLength;

    _Word_List list("fuzz", nullptr);
    int n = list.Initialize((int)buffer.size(), buffer.data(), flags, 0,
                            offsets.empty() ? nullptr : offsets.data(), mapBytes,
                            map.empty() ? nullptr : map.data(), "extra");
    if (buffer != original) abort();  // the caller's buffer is never written
    if (n < 0) return 0;

    // The walk visits n words, each with a spelling.
    int total = list.Iterate();
    if (total != n) abort();
    int visited = 0;
    for (int i = list.Next(); i >= 0; i = list.Next()) {
        if (i >= n || !list.Get(i)) abort();
        ++visited;
    }
    if (visited != n) abort();
    if (list.Get(-1) || list.Get(n)) abort();

    // Search, continuation and prefix search for each spelling.
    for (int i = 0; i < n && i < 64; ++i) {
        std::string text = list.Get(i);
        Word_ListIterator it;
        int found = list.Find(it, text.c_str());
        if (found >= n) abort();
        // An unsorted list is searched linearly: every spelling is found.
        bool linear = !(flags & 0x08) && !(flags & 0x20) && !(flags & 0x04) && mapKind == 0;
        if (linear && found < 0) abort();
        while (found >= 0 && it.position < 2 * n + 2)
            found = list.Find(it, nullptr);
        growable_array<int> prefix;
        list.FindList(text.substr(0, text.size() / 2).c_str(), prefix);
        for (int k = 0; k < prefix.count; ++k)
            if (prefix.items[k] < 0 || prefix.items[k] >= n) abort();
    }
    Word_ListIterator it;
    list.Add(it, "added");
    list.Add(it, nullptr);
    list.Replace(0, "replaced");
    list.Copy(0, n - 1);
    return 0;
}
