#!/usr/bin/env python3
"""Dictation of the test data's read sentences ("librivox"), scored the same
way for the engine (real_speech_dictation_demo: the stack decoder with the
public trigram) and for the peer recogniser of Debian's pocketsphinx package
(pocketsphinx_continuous with its defaults, the same acoustic model,
dictionary and trigram), one whole process per sentence and system.

    real_speech_dictation_wer.py --tools TOOLS_DIR --dir DIR
                                 [--data DATA_DIR] [--system both|engine|peer]
                                 [--development | --transcription FILE]

TOOLS_DIR holds the built programs; DIR the engine's converted files (made
there on the first run).  Prints per sentence the reference and, per system,
the words recognised, the confidence (the engine's), the errors and the
real-time factor of recognition alone; then per system the word error rate
with substitutions, deletions and insertions, the time of recognition alone
and of the whole process, and the peak resident memory.  The peer is left
out when it is not installed.  Both systems' words pass one normalisation:
lower case, the fillers ("<s>", "</s>", "<sil>", "[NOISE]", ...) dropped,
the pronunciation mark "(2)" cut.  Exits 1 when a run fails.

--development scores the development recordings (the cards recordings and
the go-forward recording) as dictation instead, --transcription the
sentences of a transcription file ("<s> WORDS </s> (NAME)" a line, NAME.wav
beside it; real_speech_dictation_dev_set.py makes one): the sets the
dictation settings are chosen on.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_speech"))
from evaluate import align, run_measured  # noqa: E402

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"
DATA_DIR = "/usr/share/pocketsphinx/test/data"


def normalise(words):
    out = []
    for w in words:
        w = w.lower()
        if (w.startswith("<") and w.endswith(">")) or (w.startswith("[") and w.endswith("]")):
            continue
        if w.endswith(")") and "(" in w:
            w = w[:w.rfind("(")]
        if w:
            out.append(w)
    return out


# The go-forward recording's words (the public rule of its JSGF grammar).
GOFORWARD_WORDS = ["go", "forward", "ten", "meters"]


def read_transcription(path):
    rows = []
    folder = os.path.dirname(path)
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or not words[-1].startswith("(") or not words[-1].endswith(")"):
                continue
            name = words[-1][1:-1]
            rows.append((name, os.path.join(folder, name + ".wav"), normalise(words[:-1])))
    return rows


def audio_seconds(path):
    header = 0 if path.endswith(".raw") else 44
    return max(0, os.path.getsize(path) - header) / 2 / 16000.0


def read_development(data):
    rows = read_transcription(os.path.join(data, "cards", "cards.transcription"))
    rows.append(("goforward", os.path.join(data, "goforward.raw"), GOFORWARD_WORDS))
    return rows


def run_engine(args, name, work):
    out = os.path.join(work, "engine.out")
    command = [os.path.join(args.tools, "real_speech_dictation_demo"), "--dir", args.dir,
               "--data", args.data, "--file", name]
    if args.development:
        command.append("--development")
    elif args.transcription:
        command += ["--transcription", args.transcription]
    status, cpu, peak, wall = run_measured(command, out)
    if status != 0:
        return None
    with open(out) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "result" and len(fields) >= 6:
                words = fields[6].split() if len(fields) > 6 else []
                return {"words": normalise(words), "recognition": float(fields[2]),
                        "confidence": fields[5], "cpu": cpu, "wall": wall, "peak": peak}
    return None


def run_peer(path, work):
    out = os.path.join(work, "peer.out")
    log = os.path.join(work, "peer.log")
    if os.path.exists(log):  # the peer appends to its log
        os.remove(log)
    command = ["pocketsphinx_continuous", "-hmm", os.path.join(MODEL_DIR, "en-us"),
               "-lm", os.path.join(MODEL_DIR, "en-us.lm.bin"),
               "-dict", os.path.join(MODEL_DIR, "cmudict-en-us.dict"),
               "-infile", path, "-logfn", log]
    status, cpu, peak, wall = run_measured(command, out)
    if status != 0:
        return None
    with open(out, errors="replace") as f:
        words = f.read().split()
    recognition = 0.0
    with open(log, errors="replace") as f:
        for line in f:
            # "TOTAL fwdtree 3.17 CPU 1.065 xRT", and fwdflat, bestpath
            fields = line.split()
            if "TOTAL" in fields and "CPU" in fields:
                recognition += float(fields[fields.index("CPU") - 1])
    return {"words": normalise(words), "recognition": recognition, "confidence": "-",
            "cpu": cpu, "wall": wall, "peak": peak}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--data", default=DATA_DIR)
    parser.add_argument("--system", default="both", choices=["both", "engine", "peer"])
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--development", action="store_true")
    chosen.add_argument("--transcription")
    args = parser.parse_args()
    if args.transcription:
        args.transcription = os.path.abspath(args.transcription)
        rows = read_transcription(args.transcription)
    elif args.development:
        rows = read_development(args.data)
    else:
        rows = read_transcription(os.path.join(args.data, "librivox", "transcription"))
    systems = []
    if args.system in ("both", "engine"):
        systems.append("engine")
    if args.system in ("both", "peer"):
        if shutil.which("pocketsphinx_continuous"):
            systems.append("peer")
        else:
            print("the peer (pocketsphinx_continuous) is not installed: its figures are left out")
    totals = {s: {"s": 0, "d": 0, "i": 0, "recognition": 0.0, "cpu": 0.0, "wall": 0.0,
                  "peak": 0} for s in systems}
    words = 0
    audio = 0.0
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for name, path, reference in rows:
            seconds = audio_seconds(path)
            words += len(reference)
            audio += seconds
            print("%s (%.1f s)\n  said:   %s" % (name, seconds, " ".join(reference)))
            for system in systems:
                r = run_engine(args, name, work) if system == "engine" else run_peer(path, work)
                if r is None:
                    print("  %-6s: the run failed" % system)
                    failed = True
                    continue
                s, d, i = align(reference, r["words"])
                t = totals[system]
                t["s"], t["d"], t["i"] = t["s"] + s, t["d"] + d, t["i"] + i
                for key in ("recognition", "cpu", "wall"):
                    t[key] += r[key]
                t["peak"] = max(t["peak"], r["peak"])
                print("  %-6s: %s\n          %d errors (S %d D %d I %d), confidence %s, "
                      "real-time factor %.3f; whole process %.2f s CPU, %.2f s wall, %d kB"
                      % (system, " ".join(r["words"]), s + d + i, s, d, i, r["confidence"],
                         r["recognition"] / seconds, r["cpu"], r["wall"], r["peak"]))
    print("%d words, %.1f s of audio" % (words, audio))
    for system in systems:
        t = totals[system]
        errors = t["s"] + t["d"] + t["i"]
        print("%-6s word error rate %5.1f %% (%d errors: S %d D %d I %d); recognition %.2f s CPU "
              "(real-time factor %.3f); whole processes %.2f s CPU, %.2f s wall; peak resident "
              "memory %d kB"
              % (system, 100.0 * errors / max(words, 1), errors, t["s"], t["d"], t["i"],
                 t["recognition"], t["recognition"] / max(audio, 1e-9), t["cpu"], t["wall"],
                 t["peak"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
