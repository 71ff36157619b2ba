// The stack decoder's reader of the rank stream: windows of label frames
// (Arcs_Per_Frame alloarcs each, best first) read in place from the
// stream's frame store, with a result code that tells whether the window
// is complete, whether the speech ended inside it, or whether the caller
// must wait for more audio; and a skip over a speech run and the silence
// after it.  The labels are not copied: a window stays valid while the
// stream keeps its frames.
#ifndef KADO_STACK_LABEL_BUFFER_H
#define KADO_STACK_LABEL_BUFFER_H

#include <cstdint>
#include <string>

#include "front_end_itf_kado.h"

// The result of readLabels and skipLabels.
enum BIO_RC {
    bioOkE = 0,     // enough speech, and it goes on (skip: more input may follow)
    bioEndE = 1,    // the speech run ended with at least finalNum frames (skip: end of input)
    bioErrorE = 2,  // positioning or reading failed
    bioWaitE = 3,   // too few frames yet
    bioShortE = 4,  // no speech at the start, end at the start, or a run shorter than finalNum
};

class LabelBuffer {
public:
    LabelBuffer() : rankItfM(nullptr) {}

    // Nothing to prepare per segment: 1.
    int open_segment() { return 1; }

    // Reads up to maxNum frames from frame start.  minNum is the speech
    // needed while the speech goes on, finalNum once it has ended.  labels
    // points at the first frame read (null after a positioning failure);
    // nFrames receives the frames of the window.
    BIO_RC readLabels(int maxNum, int minNum, int finalNum, int start, int16_t*& labels,
                      int& nFrames);
    // Moves frame past the speech run that starts at it and the non-speech
    // run after it.
    BIO_RC skipLabels(int& frame);

    // The rank stream (not owned); it must support set_frame_index and
    // read_n_frames_internal.
    Kado::FrontEndItf<short>* rankItfM;

private:
    std::string error_text() const;
};

#endif
