// Grammar images for the tests: compiled by the grammar compiler of the
// build tree, decoded by the independent Python decoder, and the same text
// produced through the graph reader.
#ifndef KADO_TESTS_KADOLX_GRAMMAR_TEST_UTIL_H
#define KADO_TESTS_KADOLX_GRAMMAR_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>

#include "ArcGraph.h"
#include "grammar_compile.h"

namespace kado_test {

// The independent decoder's text for an image; "" with a failure when it
// refuses the image.
std::string python_dump(std::string const& image);
// The same text through the reader (the graph laid over image).
std::string reader_dump(Kado::ArcGraph& graph, std::string const& image);

// Field access in a compiled image.
inline int32_t image_i32(std::string const& image, size_t pos)
{
    int32_t v;
    std::memcpy(&v, image.data() + pos, 4);
    return v;
}
inline void set_image_i32(std::string& image, size_t pos, int32_t v)
{
    std::memcpy(&image[pos], &v, 4);
}

// Byte positions of the sections of an image.
struct ImageLayout {
    size_t offsets;    // state offset table
    size_t finals;     // final states
    size_t costs;      // final costs
    size_t flexCount;  // M
    size_t flexArcs;   // records
    size_t counts;     // per-null-state counts
    size_t starts;     // per-null-state starts
    size_t vocabLength;
    size_t vocab;    // the block
    size_t garbage;  // G1 (VITIMGM0)
    int32_t n;       // nstates + nnull
    int32_t nstates;
};
ImageLayout image_layout(std::string const& image);

}  // namespace kado_test

#endif
