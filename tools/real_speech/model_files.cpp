/*
 * Turns the bytes of acoustic-model files into checked tables, and loads, replaces and locks files
 * on disk. The parsers work on bytes already in memory, such as ReadModelFile gives. The two float
 * tables share one path: ReadBinaryHeader sets a Words cursor behind the byte-order word, the
 * reader takes its counts, and ReadFloats compares the bytes left with those counts before it
 * allocates. Mixture weights use the same cursor behind a header of their own; the settings are
 * plain text. A parser that returns false gives a reason and may leave out partly filled.
 */
#include "model_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kado_tools {

namespace {

// Limits of the counts a reader accepts; far above any real model, far
// below what could overflow the size arithmetic.
constexpr int64_t kMaxCount = 1 << 20;
// Also the ceiling for the counts named in the mixture-weight header.
constexpr int64_t kMaxStreams = 64;
// Bounds one stream's width and the rows and columns of a transition matrix. With kMaxStreams it
// holds the summed width to 64 * 4096 = 2^18.
constexpr int64_t kMaxDims = 4096;
// Only this much of a file is searched for the end of the header, and the whole marker must lie
// inside it.
constexpr size_t kMaxHeaderBytes = 1 << 16;

// Reverses the four bytes: 0x11223344 becomes 0x44332211. Applied twice it gives the value back.
uint32_t Swap(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// 32-bit words of the file in its own byte order, bounds-checked.
class Words {
public:
    // Keeps a pointer to bytes, so the string must outlive the cursor. at must not exceed its
    // size, or the unsigned subtraction in left() wraps round.
    Words(std::string const& bytes, size_t at) : bytes_(&bytes), at_(at) {}
    void set_swap(bool swap) { swap_ = swap; }
    size_t left() const { return bytes_->size() - at_; }
    size_t position() const { return at_; }
    bool word(uint32_t& v)
    {
        // A short read changes neither v nor the position.
        if (left() < 4) return false;
        unsigned char b[4];
        std::memcpy(b, bytes_->data() + at_, 4);
        at_ += 4;
        // The file's words are taken as little-endian; a file written the
        // other way round is swapped.
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        if (swap_) v = Swap(v);
        return true;
    }
    // Reads the word as signed, so 0xFFFFFFFF is -1 and falls below a lower limit of 0. When the
    // range check fails, the word has been consumed and v holds the refused value.
    bool count(int64_t& v, int64_t lo, int64_t hi)
    {
        uint32_t w = 0;
        if (!word(w)) return false;
        v = int64_t(int32_t(w));
        return v >= lo && v <= hi;
    }
    bool real(float& v)
    {
        uint32_t w = 0;
        if (!word(w)) return false;
        // Copies the bit pattern, so 0x3F800000 becomes 1.0f; a plain conversion would give the
        // integer's value instead.
        std::memcpy(&v, &w, 4);
        return true;
    }
    bool skip(size_t n)
    {
        // Comparing with left() avoids the sum at_ + n, which could wrap for a huge n.
        if (left() < n) return false;
        at_ += n;
        return true;
    }

private:
    // A pointer and not a reference, so that a Words can be assigned: two readers replace their
    // cursor that way.
    std::string const* bytes_;
    size_t at_;
    bool swap_ = false;
};

// Gives back false in every case, so a reader can set the reason and leave in one return
// statement.
bool Fail(std::string& error, std::string const& reason)
{
    error = reason;
    return false;
}

// The text header up to "endhdr\n" and the byte-order word; leaves words
// at the first count and tells whether a checksum word ends the file.
bool ReadBinaryHeader(std::string const& bytes, Words& words, bool& checksum, std::string& error)
{
    std::string const mark = "endhdr\n";
    size_t const end = bytes.substr(0, kMaxHeaderBytes).find(mark);
    if (end == std::string::npos)
        return Fail(error, "no \"endhdr\" line within the first " +
                               std::to_string(kMaxHeaderBytes) + " bytes");
    std::istringstream header(bytes.substr(0, end));
    std::string line;
    checksum = false;
    // Header lines other than chksum0 are passed over. Without such a line, or with a value other
    // than "yes", there is no checksum word.
    while (std::getline(header, line)) {
        std::istringstream fields(line);
        std::string key, value;
        fields >> key >> value;
        if (key == "chksum0") checksum = value == "yes";
    }
    // The fresh cursor starts unswapped, which the byte-order test below depends on.
    words = Words(bytes, end + mark.size());
    uint32_t order = 0;
    if (!words.word(order)) return Fail(error, "the file ends before the byte-order word");
    // Big-endian files store the bytes 11 22 33 44, which word() assembles as 0x44332211, the
    // swapped constant. From here on each word is turned round.
    if (order == Swap(0x11223344u)) {
        words.set_swap(true);
    } else if (order != 0x11223344u) {
        return Fail(error, "the byte-order word is not 0x11223344 in either byte order");
    }
    return true;
}

// The float data: total values, then the checksum word when there is one,
// and nothing after.
bool ReadFloats(Words& words, uint64_t expected, bool checksum, std::vector<float>& values,
                std::string& error)
{
    int64_t total = 0;
    if (!words.count(total, 0, int64_t(kMaxModelFileBytes)))
        return Fail(error, "the value count is missing or out of range");
    // The count stored in the file has to agree with the product of the separate counts, so the
    // offsets computed from them later stay inside values.
    if (uint64_t(total) != expected)
        return Fail(error, "the value count " + std::to_string(total) +
                               " does not match the counts' product " + std::to_string(expected));
    // Ten floats with a checksum need 10 * 4 + 4 = 44 bytes. Settling this before the resize below
    // keeps the allocation within the file's own size.
    uint64_t const need = uint64_t(total) * 4 + (checksum ? 4 : 0);
    if (uint64_t(words.left()) != need)
        return Fail(error, "the file holds " + std::to_string(words.left()) +
                               " bytes after the counts where " + std::to_string(need) +
                               " are due");
    values.resize(size_t(total));
    for (float& v : values) {
        // The result can be ignored: the length test above has shown that the bytes are there.
        words.real(v);
        if (!std::isfinite(v)) return Fail(error, "a value is not a finite number");
    }
    return true;
}

}  // namespace

// With stream_dims {2, 3} and 4 densities a codebook takes 5 * 4 = 20 values, so (1, 1, 2) starts
// at 20 + 2 * 4 + 2 * 3 = 34. The indices are not checked here; the caller keeps them below the
// counts.
size_t GaussianParameters::offset(int32_t codebook, int32_t stream, int32_t density) const
{
    size_t width = 0, before = 0;
    for (int32_t s = 0; s < streams; ++s) {
        width += size_t(stream_dims[size_t(s)]);
        if (s < stream) before += size_t(stream_dims[size_t(s)]) * size_t(densities);
    }
    return size_t(codebook) * width * size_t(densities) + before +
           size_t(density) * size_t(stream_dims[size_t(stream)]);
}

double MixtureWeights::log_weight(int32_t stream, int32_t codeword, int32_t state) const
{
    // Worked out once, on the first call. A byte step is then about -0.1024 in the log: byte 0 is
    // weight 1, byte 10 about 0.36.
    static double const kLogBase = std::log(1.0001);
    return -1024.0 * kLogBase * double(quantised(stream, codeword, state));
}

bool ReadModelFile(std::string const& path, std::string& bytes, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot open " + path);
    in.seekg(0, std::ios::end);
    std::streamoff const size = in.tellg();
    // tellg gives -1 when the stream has failed, for example when the path cannot be seeked.
    if (size < 0) return Fail(error, "cannot read " + path);
    if (uint64_t(size) > kMaxModelFileBytes)
        return Fail(error,
                    path + " is larger than " + std::to_string(kMaxModelFileBytes) + " bytes");
    in.seekg(0, std::ios::beg);
    bytes.assign(size_t(size), '\0');
    // An empty file skips the read and succeeds with empty bytes. A file that shrank since it was
    // measured makes the read fail.
    if (size > 0 && !in.read(&bytes[0], size)) return Fail(error, "cannot read " + path);
    return true;
}

bool ReadGaussianParameters(std::string const& bytes, GaussianParameters& out, std::string& error)
{
    out = GaussianParameters();
    Words words(bytes, 0);
    bool checksum = false;
    if (!ReadBinaryHeader(bytes, words, checksum, error)) return false;
    int64_t codebooks = 0, streams = 0, densities = 0;
    // The || chain fixes the order of the reads: codebooks, streams, densities, as they stand in
    // the file. The stream widths follow.
    if (!words.count(codebooks, 1, kMaxCount) || !words.count(streams, 1, kMaxStreams) ||
        !words.count(densities, 1, kMaxCount))
        return Fail(error, "the codebook, stream or density count is missing or out of range");
    uint64_t width = 0;
    std::vector<int32_t> dims;
    for (int64_t s = 0; s < streams; ++s) {
        int64_t d = 0;
        if (!words.count(d, 1, kMaxDims))
            return Fail(error,
                        "the width of stream " + std::to_string(s) + " is missing or out of range");
        dims.push_back(int32_t(d));
        width += uint64_t(d);
    }
    // At most 2^20 * 2^20 * 2^18: no overflow.
    uint64_t const expected = uint64_t(codebooks) * uint64_t(densities) * width;
    if (!ReadFloats(words, expected, checksum, out.values, error)) return false;
    // The counts are filled in only after the floats have passed, so a refused file leaves them at
    // 0 even if values has been resized.
    out.codebooks = int32_t(codebooks);
    out.streams = int32_t(streams);
    out.densities = int32_t(densities);
    out.stream_dims = dims;
    return true;
}

bool ReadTransitionMatrices(std::string const& bytes, TransitionMatrices& out, std::string& error)
{
    out = TransitionMatrices();
    Words words(bytes, 0);
    bool checksum = false;
    if (!ReadBinaryHeader(bytes, words, checksum, error)) return false;
    int64_t matrices = 0, from = 0, to = 0;
    if (!words.count(matrices, 1, kMaxCount) || !words.count(from, 1, kMaxDims) ||
        !words.count(to, 1, kMaxDims))
        return Fail(error, "the matrix or state count is missing or out of range");
    // Three emitting states need a 3 x 4 matrix, the last column being the way out of the model.
    if (to != from + 1)
        return Fail(error, "a matrix of " + std::to_string(from) + " emitting states needs " +
                               std::to_string(from + 1) + " columns, not " + std::to_string(to));
    if (!ReadFloats(words, uint64_t(matrices) * uint64_t(from) * uint64_t(to), checksum, out.values,
                    error))
        return false;
    // ReadFloats has already refused NaN, which would slip through this comparison.
    for (float v : out.values)
        if (v < 0.0f) return Fail(error, "a transition value is negative");
    out.matrices = int32_t(matrices);
    out.from = int32_t(from);
    out.to = int32_t(to);
    return true;
}

bool ReadMixtureWeights(std::string const& bytes, MixtureWeights& out, std::string& error)
{
    out = MixtureWeights();
    Words words(bytes, 0);
    // The first word is the length of the first string: small in the
    // file's own byte order.
    uint32_t first = 0;
    if (!words.word(first)) return Fail(error, "the file ends before its header");
    // A length of 20 read in the wrong order is 0x14000000, well above 0xFFFF, so the order shows
    // itself. Zero looks the same both ways and is refused next.
    bool const swap = first == 0 || first > 0xFFFFu;
    if (swap && (Swap(first) == 0 || Swap(first) > 0xFFFFu))
        return Fail(error, "the first header string has no plausible length in either byte order");
    // Starts over at byte 0, because the loop below has to read the first length again, now in the
    // right order.
    words = Words(bytes, 0);
    words.set_swap(swap);
    // These defaults stand when the header does not mention a count.
    int64_t clusters = 0, codebooks = 1, streams = 1;
    for (int strings = 0;; ++strings) {
        int64_t length = 0;
        if (!words.count(length, 0, 4096))
            return Fail(error, "a header string length is missing or out of range");
        if (length == 0) break;
        if (strings >= 1000) return Fail(error, "the header has more than 1000 strings");
        size_t const at = words.position();
        if (!words.skip(size_t(length))) return Fail(error, "a header string runs past the end");
        std::string text = bytes.substr(at, size_t(length));
        // Cuts the text at its first NUL, if it has one; the cursor has already moved on by the
        // full stored length.
        text = text.substr(0, text.find('\0'));
        std::istringstream fields(text);
        std::string key;
        int64_t value = 0;
        if (!(fields >> key)) continue;
        bool const known =
            key == "cluster_count" || key == "codebook_count" || key == "feature_count";
        if (!known) continue;
        if (!(fields >> value) || value < 0 || value > kMaxStreams)
            return Fail(error, "the header's " + key + " is not a small count");
        (key == "cluster_count" ? clusters : key == "codebook_count" ? codebooks : streams) = value;
    }
    if (clusters != 0)
        return Fail(error, "clustered weight tables (cluster_count " + std::to_string(clusters) +
                               ") are not supported");
    if (codebooks != 1)
        return Fail(error, "one codebook expected, the header says " + std::to_string(codebooks));
    if (streams < 1) return Fail(error, "the header's feature_count is 0");
    int64_t codewords = 0, states = 0;
    if (!words.count(codewords, 1, 256) || !words.count(states, 1, kMaxCount))
        return Fail(error, "the codeword or state count is missing or out of range");
    // At most 64 * 256 * 2^20 = 2^34, which needs the 64-bit arithmetic.
    uint64_t const need = uint64_t(streams) * uint64_t(codewords) * uint64_t(states);
    if (uint64_t(words.left()) != need)
        return Fail(error, "the file holds " + std::to_string(words.left()) +
                               " weight bytes where " + std::to_string(need) + " are due");
    out.values.assign(bytes.begin() + long(words.position()), bytes.end());
    // Set before the check below, because log_weight finds its byte through these counts.
    out.streams = int32_t(streams);
    out.codewords = int32_t(codewords);
    out.states = int32_t(states);
    // Each state's weights in each stream make a distribution.
    for (int32_t s = 0; s < out.streams; ++s)
        for (int32_t state = 0; state < out.states; ++state) {
            double sum = 0.0;
            for (int32_t c = 0; c < out.codewords; ++c)
                sum += std::exp(out.log_weight(s, c, state));
            // The margin is wide because the weights are coarse: neighbouring byte values differ
            // by about a tenth, so rounded weights seldom add up to exactly 1.
            if (sum < 0.9 || sum > 1.1)
                return Fail(error, "the weights of state " + std::to_string(state) + " in stream " +
                                       std::to_string(s) + " sum to " + std::to_string(sum) +
                                       ", not about 1");
        }
    return true;
}

bool ReadFeatureSettings(std::string const& text, FeatureSettings& out, std::string& error)
{
    out = FeatureSettings();
    std::istringstream in(text);
    std::string key, value;
    while (in >> key) {
        if (key.size() < 2 || key[0] != '-') return Fail(error, "\"" + key + "\" is not a -key");
        // The value is taken whatever it begins with, so a negative number is not mistaken for a
        // key.
        if (!(in >> value)) return Fail(error, key + " has no value");
        out.all.emplace_back(key.substr(1), value);
    }
    // Looks up a required setting; if a key is repeated, the first pair counts. The lambda reads
    // out.all, so the pairs must be collected before it is called.
    auto number = [&](std::string const& name, double& v, double lo, double hi) {
        for (auto const& kv : out.all)
            if (kv.first == name) {
                char* end = nullptr;
                v = std::strtod(kv.second.c_str(), &end);
                // The whole value must be used up, so "130x" is refused. Writing the range test as
                // a negation also refuses NaN, which strtod accepts.
                if (end == kv.second.c_str() || *end != '\0' || !(v >= lo && v <= hi))
                    return Fail(error, "-" + name + " " + kv.second + " is not a number in range");
                return true;
            }
        return Fail(error, "-" + name + " is missing");
    };
    // For optional settings: a missing key gives an empty string, not an error.
    auto text_of = [&](std::string const& name) {
        for (auto const& kv : out.all)
            if (kv.first == name) return kv.second;
        return std::string();
    };
    double filters = 0.0, lifter = 0.0;
    if (!number("lowerf", out.lower_hz, 0.0, 1e6) || !number("upperf", out.upper_hz, 0.0, 1e6) ||
        !number("nfilt", filters, 1.0, 1024.0) || !number("lifter", lifter, 0.0, 1e6))
        return false;
    if (out.lower_hz >= out.upper_hz) return Fail(error, "-lowerf is not below -upperf");
    out.filters = int32_t(filters);
    out.lifter = int32_t(lifter);
    // 25.5 is cut to 25, and 25.0 no longer equals it. The ranges above keep both casts within
    // int32_t.
    if (double(out.filters) != filters || double(out.lifter) != lifter)
        return Fail(error, "-nfilt and -lifter must be whole numbers");
    out.transform = text_of("transform");
    out.feature = text_of("feat");
    // "0-12/13-25/26-38"
    std::string const streams = text_of("svspec");
    if (!streams.empty()) {
        std::istringstream parts(streams);
        std::string part;
        // The dimension the next range must begin with. For "0-12/13-25" it goes 0, 13, 26;
        // "0-12/14-25" is refused because 14 is not 13.
        int32_t next = 0;
        while (std::getline(parts, part, '/')) {
            int first = -1, last = -1;
            char dash = 0;
            std::istringstream range(part);
            // eof() holds only if nothing follows the last digit, so "0-12x" is refused.
            if (!(range >> first >> dash >> last) || dash != '-' || first != next || last < first ||
                last > 4095 || !range.eof())
                return Fail(error, "-svspec " + streams + " is not contiguous first-last ranges");
            out.streams.emplace_back(first, last);
            next = last + 1;
        }
    }
    std::string const init = text_of("cmninit");
    if (!init.empty()) {
        std::istringstream parts(init);
        std::string part;
        while (std::getline(parts, part, ',')) {
            char* end = nullptr;
            double const v = std::strtod(part.c_str(), &end);
            // An empty item, as in "1,,2", uses up no characters and is refused.
            if (end == part.c_str() || *end != '\0' || !std::isfinite(v))
                return Fail(error, "-cmninit " + init + " is not a list of numbers");
            out.cmn_init.push_back(float(v));
        }
    }
    return true;
}

bool ReplaceFile(std::string const& path, void const* bytes, size_t size)
{
    // The temporary file lies in the same folder, since rename cannot cross file systems. mkstemp
    // writes the final name over the X's in this string.
    std::string temporary = path + ".XXXXXX";
    int const fd = mkstemp(&temporary[0]);
    if (fd < 0) return false;
    char const* at = static_cast<char const*>(bytes);
    size_t left = size;
    // mkstemp makes the file readable by its owner alone; this lets other users read the result.
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && left > 0) {
        ssize_t const n = write(fd, at, left);
        // Interrupted by a signal before anything was written: try the same bytes again.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, so the loop cannot spin without progress.
        ok = n > 0;
        if (ok) {
            at += n;
            left -= size_t(n);
        }
    }
    // close stands first so that it runs even after a failed write. Its own result counts because
    // a write error may be reported only here.
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
    std::remove(temporary.c_str());
    return false;
}

// flock belongs to the open file, and each object opens its own, so threads of one process exclude
// each other too. A second lock on the same path in one thread would wait for ever. O_CLOEXEC
// keeps a program started meanwhile from inheriting the lock.
FolderLock::FolderLock(std::string const& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
{
    // Waits until the lock is free. An error other than an interruption sets fd_ to -1, which ends
    // the loop and makes held() false.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(fd_);
        fd_ = -1;
    }
}

FolderLock::~FolderLock()
{
    // Closing the descriptor gives up the lock; the lock file itself stays on disk.
    if (fd_ >= 0) close(fd_);
}

}  // namespace kado_tools
