// Alignment files: the library file header with an object type naming the
// kind of alignment ("align_viterbi_state_int", "align_fwbw_state_int_prob_
// float", "align_uniform_state_int") and a parameter text describing how it
// was made, then a table of speech runs and the per-speech-frame path.
//
// The speech-run table is a vector of two int vectors: the run starts
// (-1, then the first frame of each speech run) and the run ends (the frame
// count N, then the frame after each run's last).  The path holds per speech
// frame its state and observation index (Viterbi) or a vector of items with
// their probabilities (forward-backward).  Numbers are 32-bit in the byte
// order of the header.
#ifndef KADO_STATE_POSTERIORS_IO_KADO_H
#define KADO_STATE_POSTERIORS_IO_KADO_H

#include <istream>
#include <ostream>

#include "error_kado.h"
#include "file_io_kado.h"
#include "types_kado.h"

namespace Kado {

// One speech frame of a Viterbi path.
template <class I>
struct viterbiElem {
    I state = -1;
    I obs = -1;
};

// One item of a forward-backward path.
template <class I, class S>
struct fwbwElem {
    I state = -1;
    I obs = -1;
    S prob = 0;
};

template <>
struct FileIoElement<viterbiElem<int>> {
    typedef TrueType kind;
    static char const* name() { return "viterbi_elem_int"; }
};

template <>
struct FileIoElement<fwbwElem<int, float>> {
    typedef TrueType kind;
    static char const* name() { return "fwbw_elem_int_float"; }
};

// Each answers false (recorded in err when given) for a stream that is not
// good; a stream that ends inside an element throws "Stream read failed".
bool read_kado(viterbiElem<int>& e, std::istream& is, bool little, ErrorInfo* err);
bool write_kado(viterbiElem<int> const& e, std::ostream& os, bool little, ErrorInfo* err);
bool read_kado(fwbwElem<int, float>& e, std::istream& is, bool little, ErrorInfo* err);
bool write_kado(fwbwElem<int, float> const& e, std::ostream& os, bool little, ErrorInfo* err);

// The object types by algorithm.
char const* const kAlignViterbiTypeC = "align_viterbi_state_int";
char const* const kAlignFwbwTypeC = "align_fwbw_state_int_prob_float";
char const* const kAlignUniformTypeC = "align_uniform_state_int";

}  // namespace Kado

#endif
