// Sample-rate conversion of 16-bit linear PCM by fixed rational factors.
//
// Aud_Res raises 8000 Hz by 11/4 (to 22000 Hz), 11025 Hz by 2 (to 22050 Hz)
// and 8011 Hz by 11/8 (to about 11015 Hz) with a polyphase low-pass FIR
// filter of P phases of T taps each.  It works block by block and carries
// its filter history and phase from one block to the next, so a stream cut
// into blocks of any lengths gives the same samples as the whole stream in
// one block.
//
// Use: Initialize once with the input rate and the largest block in bytes,
// Resample_Audio for each block in stream order, Terminate.  The first T
// samples of a stream fill the filter history and yield no output of their
// own.  A call ends right after the output that took the block's last
// sample; outputs due before the next sample come at the start of the next
// call.  The output of a call lies in the converter's buffer and stays valid
// until the next call.  A block longer than the one given to Initialize is
// converted all the same (the buffer grows to what the block yields); a
// block of more than MAX_BLOCK samples is not converted: it yields nothing
// and leaves the stream as it was.
//
// Each output is the filter sum times P divided by 32768 (rounded toward
// zero), held within -32768..32767: the ringing of the filter near full
// scale saturates and never wraps to the other sign.
#ifndef KADO_ENGINE_AUD_RES_H
#define KADO_ENGINE_AUD_RES_H

#include <cstdint>
#include <vector>

#include "corvane.h"

class Aud_Res : public Corvane {
public:
    // The longest phase array of any mode.
    static constexpr int MAX_TAPS = 12;
    // The longest block converted in one call, in samples.
    static constexpr int MAX_BLOCK = 1 << 24;

    Aud_Res() = default;
    Aud_Res(const Aud_Res&) = delete;
    Aud_Res& operator=(const Aud_Res&) = delete;

    // Starts a stream at rate (8000, 8011 or 11025 Hz) with blocks of at
    // most `blockBytes` bytes.  0, or -1 for any other rate (traced at ENG
    // level 1, nothing allocated).
    int Initialize(int rate, int blockBytes);
    // Converts `count` samples; `out` and `produced` give the output.  0.
    // Before Initialize (or after Terminate) nothing is produced.
    int Resample_Audio(const int16_t* samples, int count, const int16_t*& out, int& produced);
    // Releases the filter and the output buffer.  0.
    int Terminate();

    // The phase of the next output sample.
    int phase() const { return phase_; }

private:
    // One output sample; takes samples[index] (and advances index) when the
    // phase takes an input sample.
    int16_t gen_pcm(const int16_t* samples, int& index);
    // Whether the output of `phase` is followed by taking an input sample.
    bool takes(int phase) const { return (takeMask_ >> phase) & 1u; }
    // Outputs of a call that starts at `phase` and takes `samples` samples.
    int outputsFor(int phase, int samples) const;
    // The most outputs of a call taking `samples` samples, at any phase.
    int mostOutputs(int samples) const;

    int mode_ = 0;           // 1: 8000 Hz, 2: 11025 Hz, 3: 8011 Hz
    int first_block_ = 1;    // the history is still to be filled
    int coefficients_ = 0;   // filter length
    int taps_ = 0;           // T
    int phases_ = 0;         // P
    int step_ = 1;           // phase step per output
    uint32_t takeMask_ = 0;  // phases followed by taking a sample
    int takesPerCycle_ = 1;  // samples taken over P outputs
    int history_pos_ = 0;    // the oldest sample, the next to be replaced
    int primed_ = 0;         // samples of the history filled so far
    int phase_ = 0;
    std::vector<int16_t> table_;   // P phase arrays of T coefficients
    std::vector<int16_t> output_;  // the output of the last call
    // The history ring twice over (slot i and i + T hold one sample), so
    // that the T samples from the oldest on lie side by side.
    int16_t history_[2 * MAX_TAPS] = {};
};

#endif
