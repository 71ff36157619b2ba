#!/usr/bin/env python3
"""Makes a dictation development set: plain literary sentences written for
it, spoken by the system's text-to-speech programs (flite, festival,
espeak-ng; the voices of make_dev_set.py in turn, one voice a sentence) at
16 kHz mono 16-bit, with a transcription in the read sentences' format.

    real_speech_dictation_dev_set.py OUT_DIR

Writes into OUT_DIR (a folder of the build tree, never of the source tree)
NAME.wav per sentence and "transcription" ("<s> WORDS </s> (NAME)" a line),
which real_speech_dictation_demo --transcription and
real_speech_dictation_wer.py --transcription read.  The dictation settings
are chosen on this set and on the development recordings; the read
sentences of the test data are kept for the measurement.  A voice whose
program is missing is left out; the tool fails only when none is there.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_speech"))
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


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: real_speech_dictation_dev_set.py OUT_DIR")
    out = sys.argv[1]
    voices = [v for v in VOICES if available(v)]
    if not voices:
        sys.exit("real_speech_dictation_dev_set.py: no text-to-speech program is installed")
    os.makedirs(out, exist_ok=True)
    lines = []
    with tempfile.TemporaryDirectory() as work:
        for i, sentence in enumerate(SENTENCES):
            voice = voices[i % len(voices)]
            name = "s%02d" % (i + 1)
            raw = os.path.join(work, name + ".raw.wav")
            speak(voice, sentence, raw, work)
            to_16k(raw, os.path.join(out, name + ".wav"))
            lines.append("<s> %s </s> (%s)\n" % (sentence, name))
            print("%s %s: %s" % (name, "/".join(voice), sentence))
    with open(os.path.join(out, "transcription"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
