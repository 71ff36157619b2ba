#!/usr/bin/env python3
"""Reference energy tracker: band-pass energy and level tracks per frame.

Usage: energy_tracker_reference.py SAMPLES FRAME [MAX_INITIAL_FLOOR]

SAMPLES is a file of little-endian 32-bit float samples at 8000 Hz, cut into
frames of FRAME samples (a short last frame is dropped).  For every frame the
program prints one line of nine values (the tracker's record):

  energy dB, floor dB, mid dB, level dB, mid - floor, threshold,
  speech floor, 1 for a frame not judged signal (else 0), 0

Written from the description of the tracker, as an oracle for the engine's
own implementation; it shares no code with it.  Settings are the modules'
defaults (initial floor cap 55 dB unless given, spike filter of 3 frames).
"""
import math
import struct
import sys


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class BandPass:
    def __init__(self, rate):
        s = math.sqrt(11.0 / 9.0)
        x = -6.2832 * 500.0 / rate
        self.b = math.exp(x / s)
        self.c = math.exp(x * s)
        self.a = 10.0 * as_float32(0.8)
        self.gain = 10.0 ** (15.0 / 10.0)
        self.d = self.e = self.f = 0.0

    def energy(self, samples):
        total = 0.0
        for v in samples:
            g = self.a * self.f + v
            self.d = g + self.c * (self.d - g)
            self.e = g + self.b * (self.e - g)
            self.f = self.d - self.e
            total += self.f * self.f
        return as_float32(total * self.gain / len(samples))


class Tracker:
    def __init__(self, max_initial_floor=55.0, spike=3):
        self.rate = 0.1
        self.energy_rate = 0.05
        self.threshold_rate = 0.01
        self.floor_rate = 0.002
        self.top = 90.0
        self.bottom = 0.0
        self.threshold_init = 3.0
        self.pull = 0.1
        self.ssil = 20.0
        self.trigger_level = 0.0
        self.initial_norm_energy = 65.0
        self.decades = 4.0
        self.snr_estimate = 30.0
        self.norm_sn_init = 1.0
        self.min_energy_db = 0.0
        self.cap_db = max_initial_floor
        self.n = spike
        # derived constants
        self.scale = self.decades / (self.top - self.bottom)
        self.threshold_energy = 10.0 ** (self.min_energy_db / 10.0)
        self.cap = 10.0 ** ((self.cap_db - self.bottom) * self.scale)
        self.reset()

    def compress(self, db):
        return 10.0 ** ((db - self.bottom) * self.scale)

    def expand(self, v):
        return math.log10(v) / self.scale + self.bottom

    def reset(self):
        self.w_level = [self.rate] * self.n
        self.w_speech = [self.rate] * self.n
        self.db_level = [self.min_energy_db] * self.n
        self.i_level = 0
        self.i_speech = 0
        self.level = self.mid = self.speech = 1.0
        self.floor = self.noise = self.compress(self.top)
        self.threshold = self.threshold_init
        self.display_floor = self.norm_floor = self.snr = 0.0
        self.signal_seen = 0
        self.seeded = 0
        self.noise_floor = self.bottom
        self.adjust = self.snr_estimate / (self.top - self.bottom)
        self.norm_energy = self.initial_norm_energy
        self.floor_energy = self.initial_norm_energy - self.ssil
        self.norm_sn = self.norm_sn_init
        self.snr_sum = self.snr_estimate * self.norm_sn_init
        self.trigger = self.trigger_level

    def frame(self, E):
        n = self.n
        quiet = 1
        if E > self.threshold_energy:
            fdb = 10.0 * math.log10(E)
            L = self.compress(fdb)
            r = self.floor / L
            J = 10.0 ** (self.threshold * self.scale)
            if r <= J:
                self.floor += (L - self.floor) * min(r * r * self.adjust * self.rate, 0.5)
            else:
                w = min(self.adjust * self.rate * J * J, 0.5)
                self.floor *= 1.0 + w * (1.0 / J - 1.0)
            wq = min((L / self.level) ** 2 * self.rate, 1.0)
            m, mdb = wq, fdb
            if n >= 1:
                m = min([wq] + self.w_level)
                mdb = min([fdb] + self.db_level)
                self.w_level[self.i_level % n] = wq
                self.db_level[self.i_level % n] = fdb
            self.i_level += 1
            if wq == 1.0 and m < 1.0:
                m = 0.0
            self.level += (L - self.level) * m
            if self.expand(self.mid) + self.threshold > fdb:
                k = self.rate
            else:
                k = m * self.rate / wq
            P = self.mid + (L - self.mid) * k
            if self.i_level <= n and P > L:
                self.seeded = 0
            if not self.seeded:
                self.seeded = 1
                self.level = L
                if L > self.cap:
                    self.floor, self.floor_energy = self.cap, self.cap_db
                else:
                    self.floor, self.floor_energy = L, fdb
                self.mid = self.noise = self.floor
            else:
                self.mid = P
            fl, md, lv = self.expand(self.floor), self.expand(self.mid), self.expand(self.level)
            diff = md - fl
            speech_floor = self.noise_floor + self.snr_sum - self.ssil
            if diff > self.threshold and md > speech_floor and (self.signal_seen or mdb > self.trigger):
                self.signal_seen = 1
                quiet = 0
                ws = min((L / self.speech) ** 2 * self.rate, 1.0)
                if n >= 1:
                    m2 = min([ws] + self.w_speech)
                    self.w_speech[self.i_speech % n] = ws
                    self.i_speech += 1
                    if ws == 1.0 and m2 < 1.0:
                        m2 = 0.0
                    ws = m2
                self.speech += (L - self.speech) * ws
                self.norm_energy += (self.expand(self.speech) - self.norm_energy) * self.energy_rate
            else:
                if diff > 0:
                    self.threshold += ((self.norm_energy - (diff + self.floor_energy)) * self.pull
                                       + diff - self.threshold) * self.threshold_rate
            if diff <= self.threshold or fdb < self.floor_energy:
                r = self.noise / L
                J = 10.0 ** (self.scale * self.threshold)
                if J < r:
                    w = min(self.rate * J * J, 0.5)
                    self.noise *= 1.0 + w * (1.0 / J - 1.0)
                else:
                    self.noise += (L - self.noise) * min(r * r * self.rate, 0.5)
                self.floor_energy += (self.expand(self.noise) - self.floor_energy) * self.energy_rate
            if self.signal_seen:
                k = self.floor_rate
                self.norm_floor += (1.0 - self.norm_floor) * k
                self.display_floor += (self.floor_energy - self.display_floor) * k
                v = self.norm_energy - self.floor_energy
                self.norm_sn += (1.0 - self.norm_sn) * k
                self.snr_sum += (v - self.snr_sum) * k
                self.adjust += (v / (self.top - self.bottom) - self.adjust) * self.threshold_rate
        else:
            if self.seeded:
                self.mid += (self.floor - self.mid) * self.rate
            fl, md, lv = self.expand(self.floor), self.expand(self.mid), self.expand(self.level)
            diff = md - fl
            speech_floor = self.noise_floor + self.snr_sum - self.ssil
            w = self.rate
            if self.seeded:
                if diff > self.threshold and md > speech_floor and self.signal_seen:
                    quiet = 0
                w = (self.floor / self.level) ** 2 * self.rate
            if n >= 1:
                self.w_level[self.i_level % n] = w
                self.db_level[self.i_level % n] = self.min_energy_db
            self.i_level += 1
        if self.signal_seen:
            self.noise_floor = self.display_floor / self.norm_floor
        else:
            self.noise_floor = self.floor_energy
        edb = 10.0 * math.log10(E) if E > 0 else 0.0
        return [edb, fl, md, lv, md - fl, self.threshold, speech_floor, float(quiet), 0.0]


def main():
    path, frame = sys.argv[1], int(sys.argv[2])
    cap = float(sys.argv[3]) if len(sys.argv) > 3 else 55.0
    data = open(path, "rb").read()
    count = len(data) // 4
    samples = struct.unpack("<%df" % count, data[:4 * count])
    band = BandPass(8000)
    tracker = Tracker(cap)
    out = []
    for start in range(0, count - frame + 1, frame):
        record = tracker.frame(band.energy(samples[start:start + frame]))
        out.append(" ".join(repr(v) for v in record))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
