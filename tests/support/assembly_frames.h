// Test helpers for the frame-assembly buffers and the stream-reshaping
// modules: labelled frames and a scripted frame source.
//
// Labelled frames: frame "a" of dimension d holds 100, 101, ..., 100 + d - 1;
// "b" holds 200, ...; so a stacked output frame can be read back as the
// labels of its parts ("aab").
#ifndef KADO_TESTS_ASSEMBLY_FRAMES_H
#define KADO_TESTS_ASSEMBLY_FRAMES_H

#include <cstdint>
#include <string>
#include <vector>

#include "error_kado.h"
#include "front_end_itf_kado.h"

namespace kado_test {

// Makes a master logger writing nowhere when none exists (modules cannot
// make their loggers without one).
void assembly_master_logger();

// The values of frame label (a lower-case letter) of dimension dim.
std::vector<float> labelled_frame(char label, int dim);
// The concatenation of the frames of labels ("aab").
std::vector<float> labelled_frames(std::string const& labels, int dim);
// Reads values back as labels of frames of dimension dim; a value that is
// not part of a labelled frame gives "?" at its frame's place.
std::string frame_labels(float const* values, int count, int dim);
std::string frame_labels(std::vector<float> const& values, int dim);

// Splits "a b sil c" at blanks.
std::vector<std::string> split_words(std::string const& text);

// One scripted answer of AssemblySource::read_frame.
struct AssemblyStep {
    int rc;                     // the answer
    std::vector<float> values;  // copied to out for an answer of 1
    uint32_t word;              // written to *status for an answer of 1
    std::string error;          // recorded for an answer of -2
};

// A frame source that answers read_frame from a script and then, when the
// script is used up, with the end of data.  Dimension and answers are set by
// the test; the frame index counts the frames delivered.
class AssemblySource : public Kado::FrontEndItf<float> {
public:
    // Makes sure a master logger exists, so that modules reading from the
    // source can make their loggers.
    explicit AssemblySource(int dim);

    // Appends a frame of a label (labelled_frame), word 2 (dataOkE) unless given.
    AssemblySource& frame(char label, uint32_t word = 2);
    // Appends frames for words such as "a b sil c": a letter is a speech
    // frame, "sil" a silence frame (word 4) holding zeros, "wait" an answer
    // of 0, "end" the end of data, "err" an error.
    AssemblySource& script(std::string const& words);
    AssemblySource& values(std::vector<float> const& v, uint32_t word = 2);
    AssemblySource& wait();
    AssemblySource& end();
    AssemblySource& error(std::string const& text);
    // Any answer, also one outside the four status values.
    AssemblySource& answer(int rc);

    void set_dim(int dim) { dimM = dim; }
    int get_dim() const override { return dimM; }
    int get_frame_index() const override { return indexM; }
    Kado::StatusCode read_frame(float* out, bool blocking, Kado::DataStatus* status) override;

    int reads() const { return readsM; }
    bool last_blocking() const { return lastBlockingM; }
    size_t remaining() const { return stepsM.size() - nextM; }

private:
    int dimM;
    int indexM = 0;
    int readsM = 0;
    bool lastBlockingM = false;
    size_t nextM = 0;
    std::vector<AssemblyStep> stepsM;
};

}  // namespace kado_test

#endif
