// Sample-rate conversion.
#include "aud_res.h"

#include <algorithm>
#include <cstring>

#include "records.h"

namespace {

// Symmetric low-pass filters in steps of 1/32768.
const int16_t coef_8to22[127] = {
    -1,   -6,   -12,  -19,  -25,  -32,  -39,  -44,  -48,  -51,  -51,  -49,  -43,  -35,  -24,  -10,
    7,    25,   45,   66,   86,   105,  121,  134,  142,  145,  141,  131,  113,  88,   56,   18,
    -26,  -75,  -125, -176, -226, -271, -310, -340, -359, -363, -353, -325, -278, -212, -127, -24,
    98,   235,  387,  549,  719,  893,  1067, 1237, 1400, 1550, 1684, 1799, 1892, 1960, 2002, 2016,
    2002, 1960, 1892, 1799, 1684, 1550, 1400, 1237, 1067, 893,  719,  549,  387,  235,  98,   -24,
    -127, -212, -278, -325, -353, -363, -359, -340, -310, -271, -226, -176, -125, -75,  -26,  18,
    56,   88,   113,  131,  141,  145,  142,  134,  121,  105,  86,   66,   45,   25,   7,    -10,
    -24,  -35,  -43,  -49,  -51,  -51,  -48,  -44,  -39,  -32,  -25,  -19,  -12,  -6,   -1};
const int16_t coef_11to22[15] = {547,  586,  -574,  -1943, -1027, 3436, 9173, 11826,
                                 9173, 3436, -1027, -1943, -574,  586,  547};

// The start offsets in the filter of the phase arrays of 11 phases.
const int kStart11[11] = {0, 7, 3, 10, 6, 2, 9, 5, 1, 8, 4};
const int kStart2[2] = {0, 1};

// A mode of conversion.
struct Mode {
    int rate;
    int mode;
    const int16_t* coefficients;
    int count;
    int phases;
    // The filter length over the phases, rounded up: 127 / 11 gives 12. It must not exceed
    // MAX_TAPS, since the history array is sized by that.
    int taps;
    int step;
    uint32_t takeMask;  // bit p: an input sample is taken after phase p
};

// The set bits of each mask fix the ratio: 4 of 11 phases take a sample at 8000 Hz, so 4 samples
// yield 11 outputs; at 8011 Hz it is 8 of 11.
const Mode kModes[] = {
    {8000, 1, coef_8to22, 127, 11, 12, 1, (1u << 0) | (1u << 2) | (1u << 5) | (1u << 8)},
    {11025, 2, coef_11to22, 15, 2, 8, 1, 1u << 0},
    {8011, 3, coef_8to22, 127, 11, 12, 2, 0x7FFu & ~((1u << 3) | (1u << 6) | (1u << 9))},
};

int16_t saturate(int64_t value)
{
    return (int16_t)std::min<int64_t>(INT16_MAX, std::max<int64_t>(INT16_MIN, value));
}

}  // namespace

int Aud_Res::Initialize(int rate, int blockBytes)
{
    first_block_ = 1;
    primed_ = 0;
    history_pos_ = 0;
    phase_ = 0;
    const Mode* mode = nullptr;
    for (const Mode& candidate : kModes)
        if (candidate.rate == rate) mode = &candidate;
    if (mode == nullptr) {
        engineTrace("    %-24s %s %d.\n", "Aud_Res::Initialize: Error!",
                    "File sample rate not supported: ", rate);
        return -1;
    }
    mode_ = mode->mode;
    coefficients_ = mode->count;
    phases_ = mode->phases;
    taps_ = mode->taps;
    step_ = mode->step;
    takeMask_ = mode->takeMask;
    takesPerCycle_ = 0;
    for (int p = 0; p < phases_; ++p)
        takesPerCycle_ += takes(p) ? 1 : 0;
    std::memset(history_, 0, sizeof(history_));

    // Phase array k holds c[s + P m] at m, s its start offset; the arrays
    // that run out of coefficients keep 0 in their last places.
    const int* starts = phases_ == 11 ? kStart11 : kStart2;
    table_.assign((size_t)phases_ * taps_, 0);
    // With 11 phases array k starts at 7k mod 11. At 8000 Hz an output advances the stream by 4/11
    // of a sample, which moves the filter offset by -4, the same as 7 modulo 11.
    for (int k = 0; k < phases_; ++k)
        for (int m = 0; m < taps_ && starts[k] + phases_ * m < coefficients_; ++m)
            table_[(size_t)k * taps_ + m] = mode->coefficients[starts[k] + phases_ * m];

    // Sized for the worst starting phase, so blocks within the announced length need no growth
    // later.
    output_.assign((size_t)mostOutputs(std::min(std::max(blockBytes, 0) / 2, MAX_BLOCK)), 0);
    return 0;
}

int Aud_Res::outputsFor(int phase, int samples) const
{
    if (samples <= 0) return 0;
    // Over P outputs the phase comes back to where it was, having taken
    // takesPerCycle_ samples.
    int cycles = (samples - 1) / takesPerCycle_;
    // Dividing samples - 1 above leaves at least one sample for the loop, so the count stops at
    // the output that takes the last one. At 8000 Hz from phase 0, 4 samples give 9 outputs, not
    // the full 11, and 5 samples give 11 + 1 = 12.
    int left = samples - cycles * takesPerCycle_;
    int outputs = cycles * phases_;
    while (left > 0) {
        if (takes(phase)) --left;
        phase = (phase + step_) % phases_;
        ++outputs;
    }
    return outputs;
}

int Aud_Res::mostOutputs(int samples) const
{
    // The count depends on the starting phase: at 8000 Hz one sample yields 1 output from phase 0
    // but 3 from phase 9.
    int most = 0;
    for (int p = 0; p < phases_; ++p)
        most = std::max(most, outputsFor(p, samples));
    return most;
}

int16_t Aud_Res::gen_pcm(const int16_t* samples, int& index)
{
    const int16_t* coefficient = &table_[(size_t)phase_ * taps_];
    const int16_t* history = &history_[history_pos_];
    // 32 bits suffice: the absolute coefficients of a phase array add up to less than 25000, and
    // 25000 x 32768 is about 819 million.
    int32_t sum = 0;
    for (int m = 0; m < taps_; ++m)
        sum += coefficient[m] * history[m];
    if (takes(phase_)) {
        // The new sample replaces the oldest in both copies. With 12 taps and position 3, slots 3
        // and 15 are written and the next output reads 4 to 15, again from oldest to newest.
        history_[history_pos_] = history_[history_pos_ + taps_] = samples[index++];
        if (++history_pos_ == taps_) history_pos_ = 0;
    }
    phase_ += step_;
    // One subtraction is enough because the step is smaller than the number of phases.
    if (phase_ >= phases_) phase_ -= phases_;
    // Division rounding toward zero.
    return saturate((int64_t)sum * phases_ / 32768);
}

int Aud_Res::Resample_Audio(const int16_t* samples, int count, const int16_t*& out, int& produced)
{
    out = output_.data();
    produced = 0;
    if (table_.empty() || samples == nullptr || count <= 0 || count > MAX_BLOCK) return 0;
    int index = 0;
    if (first_block_) {
        // The first T samples of the stream fill the history, in order.
        while (primed_ < taps_ && index < count) {
            // Both copies are filled here too, as gen_pcm reads across the seam once the position
            // moves on. A short block leaves primed_ where the next call resumes.
            history_[primed_] = history_[primed_ + taps_] = samples[index++];
            ++primed_;
        }
        if (primed_ < taps_) return 0;
        first_block_ = 0;
    }
    // Must equal the number of passes of the loop below, which writes without checking the
    // buffer's size.
    int due = outputsFor(phase_, count - index);
    if ((size_t)due > output_.size()) output_.resize((size_t)due);
    // Read again because the resize may have moved the buffer.
    out = output_.data();
    while (index < count)
        output_[produced++] = gen_pcm(samples, index);
    return 0;
}

int Aud_Res::Terminate()
{
    // Swapping with an empty vector releases the memory, which clear would keep. The empty table
    // is also what makes Resample_Audio produce nothing until the next Initialize.
    std::vector<int16_t>().swap(table_);
    std::vector<int16_t>().swap(output_);
    first_block_ = 1;
    primed_ = 0;
    return 0;
}
