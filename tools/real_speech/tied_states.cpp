#include "tied_states.h"

#include <cstdint>
#include <cstring>

namespace kado_tools {

namespace {

bool Fail(std::string& error, std::string const& reason)
{
    error = reason;
    return false;
}

class Reader {
public:
    explicit Reader(std::string const& bytes) : bytes_(bytes) {}
    size_t at = 0;
    bool swap = false;
    size_t left() const { return bytes_.size() - at; }
    bool u32(uint32_t& v)
    {
        if (left() < 4) return false;
        unsigned char b[4];
        std::memcpy(b, bytes_.data() + at, 4);
        at += 4;
        v = swap
                ? uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24
                : uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                      uint32_t(b[3]) << 24;
        return true;
    }
    bool i32(int64_t& v, int64_t lo, int64_t hi)
    {
        uint32_t w = 0;
        if (!u32(w)) return false;
        v = int32_t(w);
        return v >= lo && v <= hi;
    }
    bool i16(int32_t& v)
    {
        if (left() < 2) return false;
        unsigned char b[2];
        std::memcpy(b, bytes_.data() + at, 2);
        at += 2;
        v = int16_t(swap ? uint16_t(b[1] | b[0] << 8) : uint16_t(b[0] | b[1] << 8));
        return true;
    }
    bool skip(uint64_t n)
    {
        if (uint64_t(left()) < n) return false;
        at += size_t(n);
        return true;
    }
    std::string const& bytes() const { return bytes_; }

private:
    std::string const& bytes_;
};

}  // namespace

bool ReadTiedStates(std::string const& bytes, std::vector<TiedState>& states, std::string& error)
{
    states.clear();
    Reader in(bytes);
    if (bytes.compare(0, 4, "BMDF") != 0) return Fail(error, "not a binary phone set (no BMDF)");
    in.at = 4;
    uint32_t version = 0;
    if (!in.u32(version)) return Fail(error, "the file ends before its byte-order word");
    if (version != 1u) {
        if (version != 0x01000000u) return Fail(error, "the byte-order word is not 1");
        in.swap = true;
    }
    int64_t text = 0;
    if (!in.i32(text, 0, 1 << 16) || !in.skip(uint64_t(text)))
        return Fail(error, "the format text's length is missing or out of range");
    int64_t c[10];
    int64_t const limits[10] = {1024,    1 << 24, 16, 1 << 20, 1 << 20,
                                1 << 20, 1 << 24, 16, 1 << 24, 1023};
    for (int k = 0; k < 10; ++k)
        if (!in.i32(c[k], 0, limits[k])) return Fail(error, "a count is missing or out of range");
    int64_t const base = c[0], phones = c[1], emit = c[2], tied = c[4], matrices = c[5],
                  sequences = c[6], nodes = c[8], silence = c[9];
    if (emit < 1) return Fail(error, "phones of varying state counts are not supported");
    if (silence >= base) return Fail(error, "the silence phone is not a base phone");
    std::vector<std::string> names;
    for (int64_t p = 0; p < base; ++p) {
        size_t const end = bytes.find('\0', in.at);
        if (end == std::string::npos) return Fail(error, "a base phone's name runs past the end");
        names.push_back(bytes.substr(in.at, end - in.at));
        in.at = end + 1;
    }
    in.at = (in.at + 3) / 4 * 4;
    if (in.at > bytes.size() || !in.skip(uint64_t(nodes) * 8))
        return Fail(error, "the context tree runs past the end");
    // The phones, the count of sequence entries and the sequences fill the
    // rest of the file.
    uint64_t const entries = uint64_t(sequences) * uint64_t(emit);
    if (uint64_t(in.left()) != uint64_t(phones) * 12 + 4 + entries * 2)
        return Fail(error, "the phones and state sequences do not fill the file");
    std::vector<int32_t> sequence_of(static_cast<size_t>(phones)), matrix_of(sequence_of.size());
    for (int64_t p = 0; p < phones; ++p) {
        int64_t ssid = 0, matrix = 0;
        if (!in.i32(ssid, 0, sequences - 1) || !in.i32(matrix, 0, matrices - 1) || !in.skip(4))
            return Fail(error, "phone " + std::to_string(p) + " names no sequence or matrix");
        sequence_of[size_t(p)] = int32_t(ssid);
        matrix_of[size_t(p)] = int32_t(matrix);
    }
    int64_t listed = 0;
    if (!in.i32(listed, 0, int64_t(entries)) || uint64_t(listed) != entries)
        return Fail(error, "the count of state-sequence entries does not match the counts");
    std::vector<int32_t> sequence(size_t(sequences * emit));
    for (int32_t& s : sequence) {
        in.i16(s);
        if (s < 0 || s >= tied) return Fail(error, "a state sequence names a missing tied state");
    }
    states.assign(size_t(tied), TiedState());
    std::vector<bool> seen(size_t(tied), false);
    for (int64_t p = 0; p < phones; ++p)
        for (int64_t k = 0; k < emit; ++k) {
            int32_t const s = sequence[size_t(sequence_of[size_t(p)] * emit + k)];
            TiedState t;
            t.codebook = t.matrix = matrix_of[size_t(p)];
            t.position = int32_t(k);
            // Silence and the fillers ("+NAME+") are not speech.
            t.silence = t.matrix == silence ||
                        (t.matrix < base && names[size_t(t.matrix)].compare(0, 1, "+") == 0);
            if (seen[size_t(s)] &&
                (states[size_t(s)].matrix != t.matrix || states[size_t(s)].position != t.position))
                return Fail(error, "tied state " + std::to_string(s) +
                                       " is shared by phones of different matrices or positions");
            states[size_t(s)] = t;
            seen[size_t(s)] = true;
        }
    for (int64_t s = 0; s < tied; ++s)
        if (!seen[size_t(s)]) return Fail(error, "tied state " + std::to_string(s) + " is unused");
    return true;
}

}  // namespace kado_tools
