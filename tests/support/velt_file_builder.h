// Bytes of the big-endian array files: lxfloat feature files (int32 frame
// count, then a float array per frame, optionally a status trailer) and rank
// files (int32 frame count, then per frame an int16 word and a short array).
#ifndef KADO_TESTS_VELT_FILE_BUILDER_H
#define KADO_TESTS_VELT_FILE_BUILDER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kado_test {

class VeltBytes {
public:
    VeltBytes& i32(int32_t v)
    {
        uint32_t u = static_cast<uint32_t>(v);
        for (int s = 24; s >= 0; s -= 8)
            bytesM.push_back(static_cast<char>((u >> s) & 0xFF));
        return *this;
    }
    VeltBytes& i16(int16_t v)
    {
        uint16_t u = static_cast<uint16_t>(v);
        bytesM.push_back(static_cast<char>(u >> 8));
        bytesM.push_back(static_cast<char>(u & 0xFF));
        return *this;
    }
    VeltBytes& f32(float v)
    {
        int32_t bits = 0;
        std::memcpy(&bits, &v, sizeof(bits));
        return i32(bits);
    }
    std::string const& str() const { return bytesM; }

private:
    std::string bytesM;
};

// An lxfloat file of the frames; count -1 writes the number of frames (any other value, also a
// negative one, is written as it is).  With trailer the status words follow as an int array.
inline std::string LxFloatFile(std::vector<std::vector<float>> const& frames, int count = -1,
                               std::vector<int32_t> const* trailer = nullptr)
{
    VeltBytes b;
    b.i32(count == -1 ? static_cast<int32_t>(frames.size()) : count);
    for (auto const& frame : frames) {
        b.i32(static_cast<int32_t>(frame.size()));
        for (float v : frame)
            b.f32(v);
    }
    if (trailer) {
        b.i32(static_cast<int32_t>(trailer->size()));
        for (int32_t w : *trailer)
            b.i32(w);
    }
    return b.str();
}

// A rank file of the lists; count -1 writes the number of lists.
inline std::string RankFile(std::vector<std::vector<int16_t>> const& lists, int count = -1)
{
    VeltBytes b;
    b.i32(count == -1 ? static_cast<int32_t>(lists.size()) : count);
    for (auto const& list : lists) {
        b.i16(0);
        b.i32(static_cast<int32_t>(list.size()));
        for (int16_t v : list)
            b.i16(v);
    }
    return b.str();
}

}  // namespace kado_test

#endif
