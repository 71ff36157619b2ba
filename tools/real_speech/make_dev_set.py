#!/usr/bin/env python3
"""Makes the real-speech development set: phrases of a digit grammar and of a
command grammar spoken by the system's text-to-speech programs (flite,
espeak-ng, festival), each rendered clean, with white noise at 10 dB SNR
and through an 8 kHz telephone band, all at 16 kHz mono 16-bit; plus the
public test data's cards and go-forward recordings.

    make_dev_set.py OUT_DIR [--count N] [--data DATA_DIR]

The phrases and the noise come from fixed seeds: the same programs give the
same set.  Writes into OUT_DIR (a folder of the build tree, never of the
source tree):

    digits.gram, commands.gram       the two JSGF grammars
    cards.gram, goforward.fsg        copies of the test data's grammars
    audio/SET/CONDITION/ID.wav       the recordings (44-byte WAV headers)
    SET.CONDITION.list               "ID<TAB>PATH<TAB>REFERENCE" per line
    sets.tsv                         "SET<TAB>CONDITION<TAB>GRAMMAR<TAB>LIST"

A voice whose program is missing is left out with a note; the tool fails
only when no voice at all is there.
"""

import argparse
import array
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import wave

DIGITS_GRAMMAR = """#JSGF V1.0;

grammar digits;

public <digits> = <digit> <digit> [<digit>] [<digit>] [<digit>] [<digit>] [<digit>];

<digit> = zero | oh | one | two | three | four | five | six | seven | eight | nine;
"""

COMMANDS_GRAMMAR = """#JSGF V1.0;

grammar commands;

public <command> = [please] <action> [the] <thing> [<place>];

<action> = open | close | start | stop | turn on | turn off | show | play | pause | call;

<thing> = door | window | light | lights | music | radio | camera | heater | timer | alarm
        | message | map;

<place> = in the kitchen | in the bedroom | in the garage | in the office | upstairs
        | downstairs | now | later;
"""

DIGIT_WORDS = ["zero", "oh", "one", "two", "three", "four", "five", "six", "seven", "eight",
               "nine"]
ACTIONS = ["open", "close", "start", "stop", "turn on", "turn off", "show", "play", "pause",
           "call"]
THINGS = ["door", "window", "light", "lights", "music", "radio", "camera", "heater", "timer",
          "alarm", "message", "map"]
PLACES = ["in the kitchen", "in the bedroom", "in the garage", "in the office", "upstairs",
          "downstairs", "now", "later"]

# (program, voice): flite's built-in voices, espeak-ng's English variants,
# festival's US English voices.
VOICES = [
    ("flite", "slt"), ("espeak-ng", "en-us"), ("festival", "voice_kal_diphone"),
    ("flite", "rms"), ("espeak-ng", "en"), ("festival", "voice_cmu_us_slt_arctic_hts"),
    ("flite", "awb"), ("espeak-ng", "en-gb-scotland"), ("festival", "voice_ked_diphone"),
    ("flite", "kal16"), ("espeak-ng", "en-029"),
]

CONDITIONS = ["clean", "noise10", "tel8k"]
RATE = 16000


def digit_phrase(rng):
    return " ".join(rng.choice(DIGIT_WORDS) for _ in range(rng.randint(2, 7)))


def command_phrase(rng):
    words = []
    if rng.random() < 0.25:
        words.append("please")
    words.append(rng.choice(ACTIONS))
    if rng.random() < 0.5:
        words.append("the")
    words.append(rng.choice(THINGS))
    if rng.random() < 0.5:
        words.append(rng.choice(PLACES))
    return " ".join(words)


def run(command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   **kwargs)


def available(voice):
    program, name = voice
    tool = "text2wave" if program == "festival" else program
    if shutil.which(tool) is None:
        return False
    if program == "flite":
        listing = subprocess.run(["flite", "-lv"], capture_output=True, text=True).stdout
        return name in listing.split()
    return True


def speak(voice, text, raw_path, work):
    """Renders text with voice into raw_path (any WAV)."""
    program, name = voice
    if program == "flite":
        run(["flite", "-voice", name, "-t", text, "-o", raw_path])
    elif program == "espeak-ng":
        run(["espeak-ng", "-v", name, "-w", raw_path, text])
    else:
        text_path = os.path.join(work, "text.txt")
        with open(text_path, "w") as f:
            f.write(text + "\n")
        run(["text2wave", "-eval", "(" + name + ")", "-o", raw_path, text_path])


def to_16k(source, target, telephone=False):
    """16 kHz mono 16-bit; through an 8 kHz telephone band (300-3400 Hz) on
    request.  No dither, so the result is the same every time."""
    if telephone:
        narrow = target + ".8k.wav"
        run(["sox", "-D", source, "-r", "8000", "-c", "1", "-b", "16", narrow,
             "sinc", "300-3400"])
        run(["sox", "-D", narrow, "-r", str(RATE), "-c", "1", "-b", "16", target])
        os.remove(narrow)
    else:
        run(["sox", "-D", source, "-r", str(RATE), "-c", "1", "-b", "16", target])


def read_samples(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ValueError(path + ": not 16 kHz mono 16-bit")
        samples = array.array("h")
        samples.frombytes(w.readframes(w.getnframes()))
        if sys.byteorder == "big":
            samples.byteswap()
        return samples


def write_samples(path, samples):
    data = array.array("h", samples)
    if sys.byteorder == "big":
        data.byteswap()
    with wave.open(path, "wb") as w:  # a 44-byte header
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def add_noise(samples, snr_db, rng):
    """White Gaussian noise at snr_db below the utterance's mean power."""
    power = sum(float(s) * s for s in samples) / max(1, len(samples))
    sigma = math.sqrt(power / (10.0 ** (snr_db / 10.0)))
    return [max(-32768, min(32767, int(round(s + rng.gauss(0.0, sigma))))) for s in samples]


def make_tts_set(out, name, phrase, count, seed, voices, lists, work):
    rng = random.Random(seed)
    noise_rng = random.Random(seed + 1)
    for condition in CONDITIONS:
        os.makedirs(os.path.join(out, "audio", name, condition), exist_ok=True)
    for i in range(count):
        text = phrase(rng)
        voice = voices[i % len(voices)]
        uid = "%s%03d" % (name[0], i)
        raw = os.path.join(work, "raw.wav")
        speak(voice, text, raw, work)
        paths = {c: os.path.join(out, "audio", name, c, uid + ".wav") for c in CONDITIONS}
        to_16k(raw, paths["clean"])
        # Each file written once more through Python: plain 44-byte headers.
        clean = read_samples(paths["clean"])
        write_samples(paths["clean"], clean)
        write_samples(paths["noise10"], add_noise(clean, 10.0, noise_rng))
        to_16k(paths["clean"], paths["tel8k"], telephone=True)
        write_samples(paths["tel8k"], read_samples(paths["tel8k"]))
        for condition in CONDITIONS:
            lists[(name, condition)].append((uid, paths[condition], text))


def recorded_sets(out, data, lists):
    """The test data's cards and go-forward recordings."""
    audio = os.path.join(out, "audio", "cards", "recorded")
    os.makedirs(audio, exist_ok=True)
    with open(os.path.join(data, "cards", "cards.transcription")) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            uid = words[-1].strip("()")
            reference = " ".join(w for w in words[:-1] if w not in ("<s>", "</s>"))
            path = os.path.join(audio, uid + ".wav")
            write_samples(path, read_samples(os.path.join(data, "cards", uid + ".wav")))
            lists[("cards", "recorded")].append((uid, path, reference))
    audio = os.path.join(out, "audio", "goforward", "recorded")
    os.makedirs(audio, exist_ok=True)
    samples = array.array("h")
    with open(os.path.join(data, "goforward.raw"), "rb") as f:
        samples.frombytes(f.read())
    if sys.byteorder == "big":
        samples.byteswap()
    path = os.path.join(audio, "goforward.wav")
    write_samples(path, samples)
    lists[("goforward", "recorded")].append(("goforward", path, "go forward ten meters"))
    shutil.copy(os.path.join(data, "cards", "cards.gram"), os.path.join(out, "cards.gram"))
    shutil.copy(os.path.join(data, "goforward.fsg"), os.path.join(out, "goforward.fsg"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=33,
                        help="phrases per synthetic set (default 33: three per voice)")
    parser.add_argument("--data", default="/usr/share/pocketsphinx/test/data")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("--count takes a positive number")
    if shutil.which("sox") is None:
        sys.exit("make_dev_set.py: sox is missing")
    voices = [v for v in VOICES if available(v)]
    for v in VOICES:
        if v not in voices:
            print("make_dev_set.py: voice %s of %s is missing; left out" % (v[1], v[0]),
                  file=sys.stderr)
    if not voices:
        sys.exit("make_dev_set.py: no text-to-speech program is installed")
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "digits.gram"), "w") as f:
        f.write(DIGITS_GRAMMAR)
    with open(os.path.join(out, "commands.gram"), "w") as f:
        f.write(COMMANDS_GRAMMAR)
    lists = {}
    for name in ("digits", "commands"):
        for c in CONDITIONS:
            lists[(name, c)] = []
    lists[("cards", "recorded")] = []
    lists[("goforward", "recorded")] = []
    with tempfile.TemporaryDirectory() as work:
        make_tts_set(out, "digits", digit_phrase, args.count, 4401, voices, lists, work)
        make_tts_set(out, "commands", command_phrase, args.count, 4402, voices, lists, work)
    recorded_sets(out, args.data, lists)
    grammars = {"digits": "digits.gram", "commands": "commands.gram", "cards": "cards.gram",
                "goforward": "goforward.fsg"}
    with open(os.path.join(out, "sets.tsv"), "w") as table:
        for (name, condition), rows in lists.items():
            list_name = "%s.%s.list" % (name, condition)
            with open(os.path.join(out, list_name), "w") as f:
                for uid, path, reference in rows:
                    f.write("%s\t%s\t%s\n" % (uid, path, reference))
            table.write("%s\t%s\t%s\t%s\n" % (name, condition, grammars[name], list_name))
    total = sum(len(rows) for rows in lists.values())
    print("make_dev_set.py: %d recordings in %d sets, %d voices, in %s" %
          (total, len(lists), len(voices), out))


if __name__ == "__main__":
    main()
