// Model files of unknown origin through the real-speech converter's
// readers: the first byte picks the reader, the rest is the file.  A reader
// either refuses the file with a reason or returns counts that match the
// data it holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_files.h"
#include "tied_states.h"

// Each run hands the bytes to one reader with a fresh result object and an empty error string, and
// aborts when the outcome contradicts itself. The three numeric tables are checked both ways, on
// acceptance and refusal; the settings and tied states only for a refusal that leaves the error
// empty.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Without a first byte there is no selector, and size - 1 below would wrap round.
    if (size < 1) return 0;
    std::string const bytes(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::string error;
    // The remainder gives every byte value a reader: 7 % 5 is 2, the mixture weights, and 4 falls
    // to the default.
    switch (data[0] % 5) {
        case 0: {
            kado_tools::GaussianParameters g;
            if (kado_tools::ReadGaussianParameters(bytes, g, error)) {
                size_t width = 0;
                // Streams may differ in width, so the widths are summed: 12, 24 and 3 give 39, and
                // 2 codebooks of 4 densities then need 312 values.
                for (int32_t d : g.stream_dims)
                    width += size_t(d);
                if (g.values.size() != size_t(g.codebooks) * size_t(g.densities) * width)
                    std::abort();
            } else if (error.empty()) {
                std::abort();
            }
            break;
        }
        case 1: {
            kado_tools::TransitionMatrices t;
            if (kado_tools::ReadTransitionMatrices(bytes, t, error)) {
                // Each count is cast before multiplying, so the product is formed in size_t.
                if (t.values.size() != size_t(t.matrices) * size_t(t.from) * size_t(t.to))
                    std::abort();
            } else if (error.empty()) {
                std::abort();
            }
            break;
        }
        case 2: {
            kado_tools::MixtureWeights m;
            if (kado_tools::ReadMixtureWeights(bytes, m, error)) {
                if (m.values.size() != size_t(m.streams) * size_t(m.codewords) * size_t(m.states))
                    std::abort();
            } else if (error.empty()) {
                std::abort();
            }
            break;
        }
        case 3: {
            kado_tools::FeatureSettings s;
            if (!kado_tools::ReadFeatureSettings(bytes, s, error) && error.empty()) std::abort();
            break;
        }
        default: {
            std::vector<kado_tools::TiedState> states;
            if (!kado_tools::ReadTiedStates(bytes, states, error) && error.empty()) std::abort();
            break;
        }
    }
    return 0;
}
