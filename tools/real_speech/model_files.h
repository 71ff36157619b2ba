// Readers of the files of a public continuous-density acoustic model: the
// Gaussian codebooks ("means", "variances"), the mixture weights
// ("sendump"), the transition matrices ("transition_matrices") and the
// front-end settings ("feat.params").
//
// The binary files other than the mixture weights share one layout: a text
// header of "name value" lines ending in the line "endhdr", a 32-bit
// byte-order word 0x11223344 (read reversed: every later word is swapped),
// the counts, the number of floats that follow, the float32 data and, when
// the header says "chksum0 yes", a 32-bit checksum word.  The mixture
// weights begin with length-prefixed strings (a zero length ends them),
// then the counts and one byte per (stream, codeword, state).
//
// Every reader checks the sizes, counts and offsets against the bytes it
// was given before it takes anything from them, and refuses a damaged file
// with the reason; nothing is allocated beyond the file's own size.
//
// Not linked into the product: the real-speech converter and its tests use
// it.
#ifndef KADO_TOOLS_REAL_SPEECH_MODEL_FILES_H
#define KADO_TOOLS_REAL_SPEECH_MODEL_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kado_tools {

// Gaussian parameters (means or variances) of codebooks x streams x
// densities, each density stream_dims[stream] values.
struct GaussianParameters {
    int32_t codebooks = 0;
    int32_t streams = 0;
    int32_t densities = 0;
    std::vector<int32_t> stream_dims;
    // Codebook-major, then stream, then density, then dimension.
    std::vector<float> values;

    // The first value of (codebook, stream, density).
    size_t offset(int32_t codebook, int32_t stream, int32_t density) const;
};

// Transition matrices: matrices x from x to values; row "from" of a matrix
// is the emitting state, column "to" the next state (to = from + 1 leaves
// the model).
struct TransitionMatrices {
    int32_t matrices = 0;
    int32_t from = 0;
    int32_t to = 0;
    std::vector<float> values;

    float at(int32_t matrix, int32_t row, int32_t col) const
    {
        return values[(size_t(matrix) * size_t(from) + size_t(row)) * size_t(to) + size_t(col)];
    }
};

// Quantised mixture weights of streams x codewords x states: a byte v is the
// weight 1.0001^(-1024 v).
struct MixtureWeights {
    int32_t streams = 0;
    int32_t codewords = 0;
    int32_t states = 0;
    // Stream-major, then codeword, then state.
    std::vector<uint8_t> values;

    uint8_t quantised(int32_t stream, int32_t codeword, int32_t state) const
    {
        return values[(size_t(stream) * size_t(codewords) + size_t(codeword)) * size_t(states) +
                      size_t(state)];
    }
    // The natural log of the weight.
    double log_weight(int32_t stream, int32_t codeword, int32_t state) const;
};

// The front-end settings the converter needs; the others are kept as text.
struct FeatureSettings {
    double lower_hz = 0.0;
    double upper_hz = 0.0;
    int32_t filters = 0;
    int32_t lifter = 0;
    std::string transform;
    std::string feature;
    // The streams as (first, last) dimensions, inclusive.
    std::vector<std::pair<int32_t, int32_t>> streams;
    std::vector<float> cmn_init;
    // Every "-key value" pair in file order.
    std::vector<std::pair<std::string, std::string>> all;
};

// The largest file a reader takes whole (bytes).
constexpr size_t kMaxModelFileBytes = size_t(1) << 28;

// The whole file at path; false with the reason in error (missing,
// unreadable, larger than kMaxModelFileBytes).
bool ReadModelFile(std::string const& path, std::string& bytes, std::string& error);

// Writes size bytes as the file path: into a file of this call's own
// beside it, then renamed into place, so that a process reading or mapping
// the old file keeps it whole and two writers of one path never mix their
// bytes; false when it cannot (nothing is left beside path then).
bool ReplaceFile(std::string const& path, void const* bytes, size_t size);

// An exclusive lock on the file path (made when missing), held while the
// object lives: processes and threads that convert into one folder take
// turns under it.  held() is false when the file cannot be opened or
// locked.
class FolderLock {
public:
    explicit FolderLock(std::string const& path);
    ~FolderLock();
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

bool ReadGaussianParameters(std::string const& bytes, GaussianParameters& out, std::string& error);
bool ReadTransitionMatrices(std::string const& bytes, TransitionMatrices& out, std::string& error);
bool ReadMixtureWeights(std::string const& bytes, MixtureWeights& out, std::string& error);
bool ReadFeatureSettings(std::string const& text, FeatureSettings& out, std::string& error);

}  // namespace kado_tools

#endif
