// Packed vector and matrix blocks come from model files and packages: the
// size checks must refuse every block that the views would overrun.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vector_kadolx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An aligned copy, as the object builders hand out.
    std::vector<uint32_t> block((size + 3) / 4 + 1, 0);
    if (size) std::memcpy(block.data(), data, size);

    int bytes = Kado::packed_vector_bytes_kado<float>(block.data(), size);
    if (bytes >= 0) {
        KadoLx::vector<float> v;
        if (Kado::unpack_memory_kado(v, block.data()) != bytes) __builtin_trap();
        float sum = 0;
        for (float f : v)
            sum += f;
        (void)sum;
    }
    bytes = Kado::packed_vector_bytes_kado<char>(block.data(), size);
    if (bytes >= 0) {
        KadoLx::vector<char> v;
        if (Kado::unpack_memory_kado(v, block.data()) != bytes) __builtin_trap();
        KadoLx::vector<char> copy(v);
        (void)copy;
    }
    bytes = Kado::packed_matrix_bytes_kado<float>(block.data(), size);
    if (bytes >= 0) {
        Kado::Matrix<float> m;
        if (Kado::unpack_memory_kado(m, block.data()) != bytes) __builtin_trap();
        float sum = 0;
        // Element by element: the walk is as long as the block.
        for (uint32_t x = 0; m.y_size() > 0 && x < m.x_size(); ++x)
            for (uint32_t y = 0; y < m.y_size(); ++y)
                sum += static_cast<Kado::Matrix<float> const&>(m)(x, y);
        (void)sum;
    }
    return 0;
}
