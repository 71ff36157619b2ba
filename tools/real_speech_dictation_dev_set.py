#!/usr/bin/env python3
"""Makes the dictation development set: plain literary sentences and short
phrases written for it, spoken by the system's text-to-speech programs
(flite, festival, espeak-ng; the voices of make_dev_set.py in turn, one
voice a sentence), and the recordings of the public test data, at 16 kHz
mono 16-bit, each in the conditions of real captures that dictation meets.

    real_speech_dictation_dev_set.py OUT_DIR [--data DATA_DIR]

The sets and their conditions:

    sentences   24 literary sentences of 8 to 13 words: clean, clean_pad,
                tel8k, tel8k_pad (make_dev_set.py's conditions: padded as a
                real capture is, and through the 8 kHz telephone band)
    phrases     24 short phrases of 2 to 8 words (prompts of make_dev_set.py's
                prompt grammar, the short utterances dictation is worst at):
                the same four conditions
    recorded    the test data's recordings (the five cards recordings,
                go-forward, numbers.raw, something.raw and the digit string
                under tidigits/): recorded, recorded_tel8k

Writes into OUT_DIR (a folder of the build tree, never of the source tree)
one folder SET.CONDITION per set and condition with NAME.wav per utterance
and "transcription" ("<s> WORDS </s> (NAME)" a line), which
real_speech_dictation_demo --transcription and real_speech_dictation_wer.py
read, and "sets.tsv" ("SET<TAB>CONDITION<TAB>FOLDER" a line), which
real_speech_dictation_wer.py --dev-set reads.  The dictation settings are
chosen on this set; the read sentences of the test data ("librivox") are
not part of it and stay a report, run once at the end of a round of
tuning, never to choose a setting.  A voice whose program is missing is
left out; the tool fails only when none is there.
"""

import argparse
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_speech"))
import make_dev_set  # noqa: E402
from make_dev_set import VOICES, available, speak, to_16k  # noqa: E402

SENTENCES = [
    "the old house stood at the end of a long and narrow lane",
    "she had never seen the sea before that summer",
    "his father was a quiet man who spoke little at dinner",
    "the rain fell all night and the river rose over its banks",
    "they walked together through the village as the bells began to ring",
    "it was late in the evening when the letter finally arrived",
    "her sister laughed and said that the matter was of no importance",
    "the doctor came twice a week to sit with the old woman",
    "we could hear the wind in the trees behind the church",
    "he promised to return before the end of the winter",
    "the children ran down to the garden to meet their mother",
    "nobody in the town had heard of the young man before",
    "there was a fire in the kitchen and bread on the table",
    "she closed the book and looked out of the window for a long time",
    "the captain gave orders that the ship should sail at dawn",
    "in the morning the fields were white with frost",
    "my uncle told me that he had lost his fortune in the city",
    "the road to the north was long and very cold",
    "they were married in the spring and went abroad for a year",
    "a stranger knocked at the door and asked for a glass of water",
    "the lamp was burning low and the room was full of shadows",
    "he wrote to his brother every month but received no answer",
    "after dinner the ladies went into the drawing room",
    "the horses were tired and the driver stopped at the inn",
]

TTS_CONDITIONS = ["clean", "clean_pad", "tel8k", "tel8k_pad"]


def phrases():
    """24 of the prompt grammar's prompts, drawn with a fixed seed (the
    test data's recorded prompt left out)."""
    rng = random.Random(4420)
    return rng.sample(make_dev_set.PROMPTS[1:], 24)


def write_transcription(folder, rows):
    with open(os.path.join(folder, "transcription"), "w") as f:
        for name, text in rows:
            f.write("<s> %s </s> (%s)\n" % (text, name))


def render(out, name, texts, voices, work, seed, table):
    """Each text spoken by the voices in turn, in the four conditions."""
    rng = random.Random(seed)
    folders = {}
    for condition in TTS_CONDITIONS:
        folders[condition] = os.path.join(out, "%s.%s" % (name, condition))
        os.makedirs(folders[condition], exist_ok=True)
    rows = []
    for i, text in enumerate(texts):
        voice = voices[i % len(voices)]
        uid = "%s%02d" % (name[0], i + 1)
        raw = os.path.join(work, "raw.wav")
        speak(voice, text, raw, work)
        plain = os.path.join(work, "plain.wav")
        to_16k(raw, plain)
        clean = make_dev_set.read_samples(plain)
        power = make_dev_set.mean_power(clean)
        padded = make_dev_set.add_noise(make_dev_set.pad(clean, rng), make_dev_set.FLOOR_DB, rng,
                                        power)
        paths = {c: os.path.join(folders[c], uid + ".wav") for c in TTS_CONDITIONS}
        make_dev_set.write_samples(paths["clean"], clean)
        make_dev_set.write_samples(paths["clean_pad"], padded)
        for condition, source in (("tel8k", "clean"), ("tel8k_pad", "clean_pad")):
            to_16k(paths[source], paths[condition], telephone=True)
            make_dev_set.write_samples(paths[condition],
                                       make_dev_set.read_samples(paths[condition]))
        rows.append((uid, text))
        print("%s %s: %s" % (uid, "/".join(voice), text))
    for condition in TTS_CONDITIONS:
        write_transcription(folders[condition], rows)
        table.append((name, condition, os.path.basename(folders[condition])))


def recorded(out, data, table):
    """The test data's recordings and their telephone band."""
    plain = os.path.join(out, "recorded.recorded")
    narrow = os.path.join(out, "recorded.recorded_tel8k")
    for folder in (plain, narrow):
        os.makedirs(folder, exist_ok=True)
    rows = []
    with open(os.path.join(data, "cards", "cards.transcription")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            uid = words[-1].strip("()")
            text = " ".join(w for w in words[:-1] if w not in ("<s>", "</s>"))
            samples = make_dev_set.read_samples(os.path.join(data, "cards", uid + ".wav"))
            rows.append((uid, text, samples))
    for _, uid, path, text in make_dev_set.RAW_RECORDINGS:
        rows.append((uid, text, make_dev_set.read_raw(os.path.join(data, path))))
    for uid, _, samples in rows:
        make_dev_set.write_samples(os.path.join(plain, uid + ".wav"), samples)
        to_16k(os.path.join(plain, uid + ".wav"), os.path.join(narrow, uid + ".wav"),
               telephone=True)
        make_dev_set.write_samples(os.path.join(narrow, uid + ".wav"),
                                   make_dev_set.read_samples(os.path.join(narrow, uid + ".wav")))
    for folder in (plain, narrow):
        write_transcription(folder, [(uid, text) for uid, text, _ in rows])
    table.append(("recorded", "recorded", os.path.basename(plain)))
    table.append(("recorded", "recorded_tel8k", os.path.basename(narrow)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--data", default="/usr/share/pocketsphinx/test/data")
    args = parser.parse_args()
    voices = [v for v in VOICES if available(v)]
    if not voices:
        sys.exit("real_speech_dictation_dev_set.py: no text-to-speech program is installed")
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    table = []
    with tempfile.TemporaryDirectory() as work:
        render(out, "sentences", SENTENCES, voices, work, 4421, table)
        render(out, "phrases", phrases(), voices, work, 4422, table)
    recorded(out, args.data, table)
    with open(os.path.join(out, "sets.tsv"), "w") as f:
        for name, condition, folder in table:
            f.write("%s\t%s\t%s\n" % (name, condition, folder))
    return 0


if __name__ == "__main__":
    sys.exit(main())
