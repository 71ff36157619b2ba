/*
 * Converts letters to recognisable float frames and back, and replays a scripted list of answers
 * as a frame source. The builder methods each append to stepsM and return the source, so calls can
 * be chained; script() maps words onto those same methods. read_frame() then consumes one step per
 * call through nextM, so steps appended after the script ran out are still delivered.
 */
#include "assembly_frames.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "quiet_master_logger.h"

namespace kado_test {

void assembly_master_logger() { quiet_master_logger(); }

AssemblySource::AssemblySource(int dim) : dimM(dim) { assembly_master_logger(); }

std::vector<float> labelled_frame(char label, int dim)
{
    std::vector<float> v;
    // With dim 3, label 'c' gives 300, 301, 302.
    for (int i = 0; i < dim; ++i)
        v.push_back(static_cast<float>((label - 'a' + 1) * 100 + i));
    return v;
}

std::vector<float> labelled_frames(std::string const& labels, int dim)
{
    std::vector<float> v;
    for (char c : labels) {
        std::vector<float> const f = labelled_frame(c, dim);
        v.insert(v.end(), f.begin(), f.end());
    }
    return v;
}

std::string frame_labels(float const* values, int count, int dim)
{
    std::string labels;
    // A trailing partial frame is dropped: count 7 with dim 3 gives two labels. dim must be
    // positive, as it is the loop's step.
    for (int start = 0; start + dim <= count; start += dim) {
        float const first = values[start];
        // Only the first value picks the label: 200 gives code 2, 'b'. A first value of 205 also
        // gives 2, but the loop below rejects it because it expects exactly 200.
        int const code = static_cast<int>(std::lround(first)) / 100;
        char label = static_cast<char>('a' + code - 1);
        if (code < 1 || code > 26) label = '?';
        for (int i = 0; i < dim && label != '?'; ++i) {
            if (values[start + i] != static_cast<float>(code * 100 + i)) label = '?';
        }
        labels += label;
    }
    return labels;
}

std::string frame_labels(std::vector<float> const& values, int dim)
{
    return frame_labels(values.data(), static_cast<int>(values.size()), dim);
}

std::vector<std::string> split_words(std::string const& text)
{
    std::istringstream is(text);
    std::vector<std::string> words;
    std::string w;
    while (is >> w)
        words.push_back(w);
    return words;
}

AssemblySource& AssemblySource::frame(char label, uint32_t word)
{
    return values(labelled_frame(label, dimM), word);
}

AssemblySource& AssemblySource::values(std::vector<float> const& v, uint32_t word)
{
    stepsM.push_back(AssemblyStep{1, v, word, std::string()});
    return *this;
}

AssemblySource& AssemblySource::script(std::string const& words)
{
    for (std::string const& w : split_words(words)) {
        if (w == "sil") {
            // The zeros are sized by dimM now; a later set_dim() leaves queued steps as they are.
            values(std::vector<float>(static_cast<size_t>(dimM), 0.0f), 4);
        } else if (w == "wait") {
            wait();
        } else if (w == "end") {
            end();
        } else if (w == "err") {
            error("scripted failure");
        } else {
            // Only the first letter of any other word counts.
            frame(w[0]);
        }
    }
    return *this;
}

AssemblySource& AssemblySource::wait() { return answer(0); }

AssemblySource& AssemblySource::end() { return answer(-1); }

AssemblySource& AssemblySource::error(std::string const& text)
{
    stepsM.push_back(AssemblyStep{-2, {}, 0, text});
    return *this;
}

AssemblySource& AssemblySource::answer(int rc)
{
    stepsM.push_back(AssemblyStep{rc, {}, 0, std::string()});
    return *this;
}

Kado::StatusCode AssemblySource::read_frame(float* out, bool blocking, Kado::DataStatus* status)
{
    // Counted before the end check, so reads past the script's end are included.
    ++readsM;
    lastBlockingM = blocking;
    if (nextM >= stepsM.size()) return Kado::statusEofE;
    AssemblyStep const& step = stepsM[nextM++];
    if (step.rc == 1) {
        if (out) {
            // Exactly the source's dimension, as a real source writes.
            for (int i = 0; i < dimM; ++i) {
                out[i] = i < static_cast<int>(step.values.size())
                             ? step.values[static_cast<size_t>(i)]
                             : 0.0f;
            }
        }
        if (status) status->set_word(step.word);
        // Waits, ends and errors use up a step without advancing the frame index.
        ++indexM;
    } else if (step.rc == -2) {
        Kado::SetErrorSubG(errorInfoM, step.error, 7, __FILE__, __LINE__);
    }
    return static_cast<Kado::StatusCode>(step.rc);
}

}  // namespace kado_test
