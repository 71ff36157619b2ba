// The input of a fuzz target read as tagged records: a tag byte (taken
// modulo N), a 16-bit little-endian length and that many bytes, cut at the
// input's end; a later record of a tag replaces an earlier one.
#ifndef KADO_FUZZ_TAGGED_RECORDS_H
#define KADO_FUZZ_TAGGED_RECORDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kado_test {

template <size_t N>
struct TaggedRecords {
    std::string records[N];
    bool present[N] = {};

    TaggedRecords(uint8_t const* data, size_t size)
    {
        size_t at = 0;
        while (at + 3 <= size) {
            size_t const tag = data[at] % N;
            size_t length = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
            at += 3;
            length = std::min(length, size - at);
            records[tag].assign(reinterpret_cast<char const*>(data + at), length);
            present[tag] = true;
            at += length;
        }
    }
};

}  // namespace kado_test

#endif
