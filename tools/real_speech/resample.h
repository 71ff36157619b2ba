// Recordings read faster (or slower) than they were made, at the same
// sample rate: output sample n is the recording's value at input time
// n * speed.  Read at 1.1 times the rate, every frequency rises by 10 %
// (formants as of a shorter vocal tract) and the recording shortens by the
// same factor.
//
// The value between samples comes from band-limited interpolation: a
// Kaiser-windowed sinc whose low-pass lies below the lower of the two
// Nyquist frequencies (a fraction kResamplePassband of it), so that nothing
// the faster reading would lift above the output's Nyquist frequency folds
// back into the band.
#ifndef KADO_TOOLS_RESAMPLE_H
#define KADO_TOOLS_RESAMPLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kado_tools {

// The low-pass edge as a fraction of the lower Nyquist frequency.
constexpr double kResamplePassband = 0.9;
// The speeds accepted.
constexpr double kResampleMinSpeed = 0.25;
constexpr double kResampleMaxSpeed = 4.0;

// The output before rounding: one value per n with n * speed inside the
// input (ceil(size / speed) values).  Samples outside the input count as
// zero.  False with the reason in error for a speed outside
// [kResampleMinSpeed, kResampleMaxSpeed].
bool ResampleValues(std::vector<int16_t> const& in, double speed, std::vector<double>& out,
                    std::string& error);

// The same rounded to 16-bit samples; values beyond the 16-bit range (the
// low-pass can overshoot a full-scale input) are clipped to it, their
// number in *clipped when given.
bool Resample(std::vector<int16_t> const& in, double speed, std::vector<int16_t>& out,
              std::string& error, size_t* clipped = nullptr);

}  // namespace kado_tools

#endif
