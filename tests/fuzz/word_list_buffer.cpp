// The library's word list over arbitrary spellings buffers: the input is
// split into flags, a count, an offset table, a map of 2 or 4 bytes a word
// (or of any size) and the buffer, each in storage of its exact size; the
// list is then walked, searched for every word, searched by prefix and
// changed.  The buffer is never written, and every index handed out lies
// inside the list.
//
// Input: flags (2 bytes, 9 bits), offsets (1 byte: their number, 0 for
// none), map kind (1 byte: 0 none, 1 two bytes a word, 2 four bytes, 3 the
// bytes as they come), count (1 byte, -1 to 6), then 4 bytes an offset,
// then up to 64 map bytes (half of what is left), then the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nlsfunc.h"
#include "quiet_master_logger.h"
#include "wordlst_kado.h"

namespace {

void Check(bool condition)
{
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 5 || size > (1 << 16)) return 0;
    kado_test::quiet_master_logger();
    vt_set_cp((data[1] & 0x02) ? 932 : 1252);
    int const flags = data[0] | (data[1] & 0x01) << 8;
    int const offsetCount = data[2] % 16;
    int const mapKind = data[3] % 4;
    int count = int(data[4] % 8) - 1;
    size_t at = 5;

    std::vector<int> offsets;
    if (offsetCount > 0 && at + 4 * size_t(offsetCount) <= size) {
        offsets.resize(size_t(offsetCount));
        std::memcpy(offsets.data(), data + at, 4 * size_t(offsetCount));
        at += 4 * size_t(offsetCount);
        count = offsetCount;
    }
    std::string mapSource;
    if (mapKind != 0 && at < size) {
        size_t n = std::min<size_t>((size - at) / 2, 64);
        mapSource.assign(reinterpret_cast<char const*>(data + at), n);
        at += n;
    }
    size_t const length = size - at;
    std::unique_ptr<char[]> buffer(new char[length + 1]);
    if (length > 0) std::memcpy(buffer.get(), data + at, length);
    std::string const original(buffer.get(), length);
    // A length of 0 with a count asks the list to trust the count.
    if (length == 0 && count > 0 && offsets.empty()) count = 0;

    // The words the list will have, for maps of the right size.
    long long words = offsets.empty() ? 0 : count;
    if (offsets.empty()) {
        long long nuls = 0;
        for (size_t i = 0; i < length; ++i)
            if (buffer[i] == '\0') ++nuls;
        words = count > 0 ? count : nuls;
        if ((flags & 0x84) == 0x84) ++words;
        if (flags & 0x100) ++words;
    }
    std::vector<unsigned char> map;
    if (mapKind == 1 || mapKind == 2) {
        // Entries mostly inside the words, from the map bytes.
        size_t const width = mapKind == 1 ? 2 : 4;
        map.assign(size_t(words) * width, 0);
        for (long long p = 0; p < words && !mapSource.empty(); ++p) {
            uint32_t v = uint32_t((unsigned char)mapSource[size_t(p) % mapSource.size()]) %
                         uint32_t(words + 1);
            if (width == 2) {
                uint16_t narrow = uint16_t(v);
                std::memcpy(&map[size_t(p) * 2], &narrow, 2);
            } else {
                std::memcpy(&map[size_t(p) * 4], &v, 4);
            }
        }
    } else if (mapKind == 3) {
        map.assign(mapSource.begin(), mapSource.end());
    }
    std::unique_ptr<unsigned char[]> mapStore(new unsigned char[map.size() + 1]);
    if (!map.empty()) std::memcpy(mapStore.get(), map.data(), map.size());

    Word_List list("fuzz");
    int const n = list.Initialize(
        int(length), buffer.get(), flags, count, offsets.empty() ? nullptr : offsets.data(),
        int(map.size()), mapKind == 0 ? nullptr : reinterpret_cast<int const*>(mapStore.get()));
    Check(std::string(buffer.get(), length) == original);
    if (n < 0) return 0;

    // The walk visits every word once.
    Check(list.Iterate() == n);
    std::vector<int> seen(size_t(n), 0);
    for (int i = list.Next(); i >= 0; i = list.Next()) {
        Check(i < n && list.Get(i) != nullptr);
        ++seen[size_t(i)];
    }
    if (mapKind == 0) {
        for (int s : seen)
            Check(s == 1);
    }
    Check(list.Get(-1) == nullptr && list.Get(n) == nullptr);

    // Every word searched, its equal spellings walked, its prefix listed.
    bool const linear = !(flags & (WL_SORTED | WL_CHECK_ORDER | WL_ENTRY0)) && mapKind == 0;
    for (int i = 0; i < n && i < 256; ++i) {
        std::string const text = list.Get(i);
        Word_ListIterator it;
        int found = list.Find(it, text.c_str());
        Check(found >= -1 && found < n);
        if (linear) {
            // The first word equal under the list's comparison.
            Check(found >= 0 && found <= i);
            Check((flags & WL_NOCASE) ? vt_stricmp(text.c_str(), list.Get(found)) == 0
                                      : text == list.Get(found));
        }
        for (int steps = 0; found >= 0 && steps <= n; ++steps) {
            found = list.Find(it, nullptr);
            Check(found >= -1 && found < n);
        }
        growable_array<int> prefix;
        list.FindList(text.substr(0, text.size() / 2).c_str(), prefix);
        for (int k = 0; k < prefix.count; ++k)
            Check(prefix.items[k] >= 0 && prefix.items[k] < n);
    }

    // Changes: refused or kept inside the list.
    Word_ListIterator it;
    int added = list.Add(it, "added");
    Check(added == -1 || added == n);
    list.Add(it, nullptr);
    list.AddSorted("sorted", 7, 0);
    list.Replace(0, "replaced");
    list.Copy(0, n - 1);
    Check(std::string(buffer.get(), length) == original);
    return 0;
}
