#!/usr/bin/env python3
"""Reference sample-rate converter in double precision.

Usage: aud_res_reference.py RATE SAMPLES...

RATE is 8000, 8011 or 11025; each SAMPLES a file of little-endian signed
16-bit samples, a whole stream.  Prints for each stream one line per output
sample and then the line "end".  An output sample is the filter
sum of the sample times the phase count divided by 32768, as a decimal
number, neither rounded nor held to 16 bits, so that a caller can tell what
the output must be and which sign it must have.

Written from the description of the converter (its two filters, the start
offsets of the phase arrays and the phases after which an input sample is
taken), as an oracle for the engine's own converter; it shares no code with
it.
"""
import struct
import sys

HALF_8TO22 = [
    -1, -6, -12, -19, -25, -32, -39, -44, -48, -51, -51, -49, -43, -35, -24,
    -10, 7, 25, 45, 66, 86, 105, 121, 134, 142, 145, 141, 131, 113, 88, 56, 18,
    -26, -75, -125, -176, -226, -271, -310, -340, -359, -363, -353, -325, -278,
    -212, -127, -24, 98, 235, 387, 549, 719, 893, 1067, 1237, 1400, 1550, 1684,
    1799, 1892, 1960, 2002, 2016,
]
COEF_8TO22 = HALF_8TO22 + HALF_8TO22[-2::-1]
COEF_11TO22 = [547, 586, -574, -1943, -1027, 3436, 9173, 11826, 9173, 3436,
               -1027, -1943, -574, 586, 547]

# rate: (filter, phases, taps, phase step, phases after which a sample is taken)
MODES = {
    8000: (COEF_8TO22, 11, 12, 1, {0, 2, 5, 8}),
    8011: (COEF_8TO22, 11, 12, 2, set(range(11)) - {3, 6, 9}),
    11025: (COEF_11TO22, 2, 8, 1, {0}),
}


def phase_arrays(coef, phases, taps):
    arrays = []
    for k in range(phases):
        start = (7 * k) % 11 if phases == 11 else k
        array = [0] * taps
        for m in range(taps):
            if start + phases * m < len(coef):
                array[m] = coef[start + phases * m]
        arrays.append(array)
    return arrays


def convert(rate, samples):
    coef, phases, taps, step, taking = MODES[rate]
    assert len(coef) == (127 if phases == 11 else 15)
    arrays = phase_arrays(coef, phases, taps)
    if len(samples) < taps:
        return []
    history = list(samples[:taps])  # oldest first
    rest = samples[taps:]
    out = []
    phase = 0
    i = 0
    while i < len(rest):
        total = sum(float(c) * float(h) for c, h in zip(arrays[phase], history))
        out.append(total * phases / 32768.0)
        if phase in taking:
            history = history[1:] + [rest[i]]
            i += 1
        phase = (phase + step) % phases
    return out


def main():
    if len(sys.argv) < 3 or int(sys.argv[1]) not in MODES:
        sys.stderr.write(__doc__)
        return 2
    for path in sys.argv[2:]:
        with open(path, "rb") as file:
            data = file.read()
        samples = [v[0] for v in struct.iter_unpack("<h", data[: len(data) // 2 * 2])]
        for value in convert(int(sys.argv[1]), samples):
            print(repr(value))
        print("end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
