#!/usr/bin/env python3
"""The real-speech development set's tools: the evaluation's word alignment
(substitutions, deletions, insertions) and error counts over a table of
cases, and its grouping of conditions; the set maker's white noise and
babble at their signal-to-noise ratios, its padding, the same recordings
whichever conditions are rendered, and its WAV files, whose 44-byte header
the peer recogniser's batch run skips."""
import importlib
import math
import os
import random
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "real_speech")


def load(name):
    if TOOLS not in sys.path:
        sys.path.insert(0, TOOLS)
    return importlib.import_module(name)


evaluate = load("evaluate")
make_dev_set = load("make_dev_set")


class Alignment(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("one two three", "one two three", (0, 0, 0)),
            ("one two three", "", (0, 3, 0)),
            ("", "one two", (0, 0, 2)),
            ("one two three", "one too three", (1, 0, 0)),
            ("one two three four", "one x three", (1, 1, 0)),
            ("turn on the light", "turn on on the light now", (0, 0, 2)),
            ("five five", "five", (0, 1, 0)),
        ]
        for reference, hypothesis, expected in cases:
            with self.subTest(reference=reference, hypothesis=hypothesis):
                s, d, i = evaluate.align(reference.split(), hypothesis.split())
                self.assertEqual((s, d, i), expected)
                # The errors are the edit distance: never more than the
                # longer of the two.
                self.assertLessEqual(s + d + i, max(len(reference.split()),
                                                    len(hypothesis.split())))

    def test_swapped_words_cost_two(self):
        s, d, i = evaluate.align(["a", "b"], ["b", "a"])
        self.assertEqual(s + d + i, 2)

    def test_score_counts_sentences_and_missing_hypotheses(self):
        rows = [("u1", "", ["one", "two"]), ("u2", "", ["three"]), ("u3", "", ["four"])]
        s, d, i, wrong, words = evaluate.score(rows, {"u1": ["one", "two"], "u2": ["tree"]})
        self.assertEqual((s, d, i, wrong, words), (1, 1, 0, 2, 4))


    def test_bars_against_the_peer(self):
        # (condition, ours, peer) as (errors, recognition seconds, peak kB).
        cases = [
            ("clean", (10, 0.5, 100), (10, 1.0, 100), []),
            ("clean", (11, 0.5, 100), (10, 1.0, 100), ["words"]),
            ("tel8k_pad", (11, 0.5, 100), (10, 1.0, 100), ["words"]),
            ("white10", (11, 0.5, 100), (10, 1.0, 100), []),
            ("babble10_pad", (12, 0.5, 100), (10, 1.0, 100), ["words"]),
            ("recorded", (0, 0.6, 150), (0, 1.0, 100), []),
            ("recorded", (0, 0.61, 150), (0, 1.0, 100), ["time"]),
            ("clean", (0, 0.1, 151), (0, 1.0, 100), ["memory"]),
            ("white10_pad", (20, 2.0, 200), (10, 1.0, 100), ["words", "time", "memory"]),
        ]
        for condition, ours, peer, expected in cases:
            with self.subTest(condition=condition, ours=ours):
                self.assertEqual(evaluate.missed_bars(condition, ours, peer), expected)

    def test_conditions_group_padded_apart(self):
        cases = [("clean", ("clean", False)), ("clean_pad", ("clean", True)),
                 ("tel8k_pad", ("tel8k", True)), ("recorded_tel8k", ("recorded_tel8k", False))]
        for condition, expected in cases:
            self.assertEqual(evaluate.group_of(condition), expected)


def ratio_db(signal, mixed):
    power = sum(float(x) * x for x in signal)
    noise = sum(float(a - b) ** 2 for a, b in zip(mixed, signal))
    return 10.0 * math.log10(power / noise)


class DevelopmentSet(unittest.TestCase):
    def test_noise_is_at_its_ratio(self):
        tone = [int(8000 * math.sin(2 * math.pi * 440 * n / 16000)) for n in range(16000)]
        noisy = make_dev_set.add_noise(tone, 10.0, random.Random(1))
        signal = sum(float(x) * x for x in tone)
        noise = sum(float(a - b) ** 2 for a, b in zip(noisy, tone))
        self.assertAlmostEqual(10.0 * math.log10(signal / noise), 10.0, delta=0.3)
        self.assertEqual(noisy, make_dev_set.add_noise(tone, 10.0, random.Random(1)),
                         "the same seed, the same noise")

    def test_babble_is_at_its_ratio_below_the_phrase(self):
        tone = [int(8000 * math.sin(2 * math.pi * 440 * n / 16000)) for n in range(8000)]
        track = [3000.0 * math.sin(2 * math.pi * 97 * n / 16000) for n in range(20000)]
        for power in (None, 4.0 * make_dev_set.mean_power(tone)):
            with self.subTest(power=power):
                mixed = make_dev_set.add_babble(tone, track, 10.0, random.Random(3), power)
                expected = 10.0 if power is None else 10.0 - 10.0 * math.log10(4.0)
                self.assertAlmostEqual(ratio_db(tone, mixed), expected, delta=0.3)

    def test_padding_keeps_the_phrase_between_silences(self):
        phrase = list(range(1, 101))
        for seed in range(5):
            padded = make_dev_set.pad(phrase, random.Random(seed))
            start = padded.index(1)
            self.assertEqual(padded[start:start + 100], phrase)
            for silence in (padded[:start], padded[start + 100:]):
                self.assertTrue(0.3 * 16000 <= len(silence) <= 0.6 * 16000)
                self.assertEqual(set(silence), {0})

    def test_a_condition_is_the_same_whichever_others_are_rendered(self):
        """Each condition draws its noise from one generator in a fixed
        order, so leaving conditions out must not move the others' draws."""
        clean = [int(6000 * math.sin(2 * math.pi * 300 * n / 16000)) for n in range(4000)]
        track = [2000.0 * math.sin(2 * math.pi * 150 * n / 16000)
                 for n in range(make_dev_set.BABBLE_SECONDS * make_dev_set.RATE)]
        # The telephone band needs sox: left out here.
        every = [c for c in make_dev_set.CONDITIONS if not c.startswith("tel8k")]
        with tempfile.TemporaryDirectory() as work:
            for condition in make_dev_set.CONDITIONS:
                os.makedirs(os.path.join(work, "audio", "s", condition))
            rendered = {}
            for name, conditions, babble in (("all", every, track),
                                             ("some", ["white10_pad"], None)):
                lists = {("s", c): [] for c in conditions}
                make_dev_set.render_conditions(work, "s", name, clean, random.Random(7), babble,
                                               lists, "text", conditions)
                for (_, condition), rows in lists.items():
                    self.assertEqual(rows[0][2], "text")
                    rendered[(name, condition)] = list(make_dev_set.read_samples(rows[0][1]))
            self.assertEqual(rendered[("all", "white10_pad")], rendered[("some", "white10_pad")])

    def test_loud_samples_are_clipped(self):
        noisy = make_dev_set.add_noise([32767, -32768] * 100, 0.0, random.Random(2))
        self.assertTrue(all(-32768 <= x <= 32767 for x in noisy))

    def test_wav_round_trip_with_a_44_byte_header(self):
        samples = [0, 1, -1, 32767, -32768, 1234]
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "a.wav")
            make_dev_set.write_samples(path, samples)
            self.assertEqual(os.path.getsize(path), 44 + 2 * len(samples))
            self.assertEqual(list(make_dev_set.read_samples(path)), samples)
            self.assertAlmostEqual(evaluate.audio_seconds([("a", path, [])]),
                                   len(samples) / 16000.0)


if __name__ == "__main__":
    sys.exit(unittest.main())
