// Drives a frame-assembly buffer as its users do: push one input frame, pop
// every output frame, and describe the outputs as words ("aab" for a speech
// frame stacked from frames a, a, b; "sil"; "end").
#ifndef KADO_TESTS_ASSEMBLY_POLICY_DRIVER_H
#define KADO_TESTS_ASSEMBLY_POLICY_DRIVER_H

#include <string>
#include <vector>

#include "assembly_frames.h"
#include "param_set_kado.h"
#include "state_machine_buffer_impl_kado.h"

namespace kado_test {

// Parameters of one buffer: dimension and the policy's sizes (a negative
// size leaves its key out).
inline Kado::ParamSet assembly_params(int dim, int left, int right)
{
    Kado::ParamSet params;
    params.insert("input_data_size", dim);
    if (left >= 0) params.insert("left_size", left);
    if (right >= 0) params.insert("right_size", right);
    return params;
}

// Pushes the words of inputs ("a b sil c end": letters are speech frames of
// labelled values, "sil" silence, "end" the end of data) and pops after each
// push until the buffer is empty.  A refused push adds "push-failed" and
// stops.
template <class Buffer>
std::string run_assembly(Buffer& buffer, int dim, std::string const& inputs)
{
    std::vector<std::string> outputs;
    std::vector<float> out(static_cast<size_t>(buffer.get_output_dim()) + 1, -1.0f);
    for (std::string const& word : split_words(inputs)) {
        std::vector<float> frame(static_cast<size_t>(dim), 0.0f);
        Kado::StatusCode code = Kado::statusOkE;
        Kado::DataStatus data(2);
        if (word == "sil") {
            data.set_word(4);
        } else if (word == "end") {
            code = Kado::statusEofE;
            data.set_word(1);
        } else {
            frame = labelled_frame(word[0], dim);
        }
        if (!buffer.push_frame(frame.data(), code, data)) {
            outputs.push_back("push-failed");
            break;
        }
        while (buffer.size() > 0) {
            Kado::StatusCode status = Kado::statusErrE;
            Kado::DataStatus word_out(1);
            if (!buffer.pop_frame(out.data(), status, word_out)) {
                outputs.push_back("pop-failed");
                break;
            }
            if (status == Kado::statusEofE) {
                outputs.push_back("end");
            } else if (word_out == Kado::dataOkE) {
                outputs.push_back(frame_labels(out.data(), buffer.get_output_dim(), dim));
            } else if (word_out == Kado::dataSilenceE) {
                outputs.push_back("sil");
            } else {
                outputs.push_back("?");
            }
        }
    }
    std::string text;
    for (std::string const& o : outputs)
        text += (text.empty() ? "" : " ") + o;
    return text;
}

}  // namespace kado_test

#endif
