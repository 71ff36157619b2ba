#!/usr/bin/env python3
"""Dictation scored the same way for the engine (real_speech_dictation_demo:
the stack decoder with the public trigram) and for the peer recogniser of
Debian's pocketsphinx package (pocketsphinx_batch, or pocketsphinx_continuous,
with its defaults, the same acoustic model, dictionary and trigram).

    real_speech_dictation_wer.py --tools TOOLS_DIR --dir DIR
                                 [--data DATA_DIR] [--system both|engine|peer]
                                 [--peer batch|continuous] [--jobs N]
                                 [--dev-set DEV_DIR [--sets NAME,...]
                                  [--conditions NAME,...] [--set KEY=VALUE]...
                                 | --development | --transcription FILE]

TOOLS_DIR holds the built programs; DIR the engine's converted files (made
there on the first run).  The engine runs one whole process per utterance
(each utterance heard on its own, without the words of the one before as
its language model's context); the peer one process per utterance
(pocketsphinx_continuous) or per set (pocketsphinx_batch, the default: the
batch program, whose figure the engine is measured against).

--dev-set takes the dictation development set (made by
real_speech_dictation_dev_set.py) and prints per set and condition, side by
side: word error rate with substitutions, deletions and insertions, sentence
error rate, the real-time factor of recognition alone and of the whole
processes, and the peak resident memory; then both systems' word error rates
per condition and the engine's recognition time against the peer's.  The
dictation settings are chosen on that set.  --sets and --conditions choose
its sets and conditions, --set passes an engine parameter to the engine's
program (a stack decoder key is "rec.search.stack.KEY"), --jobs N runs N of
the engine's processes at once (the word errors are the same; processor
times of runs that share the machine are not to be compared).

Without --dev-set, the test data's read sentences ("librivox"), or with
--development the test data's recordings (the cards, go-forward, the
tidigits digit string, numbers.raw and something.raw), or with
--transcription the sentences of a transcription file ("<s> WORDS </s>
(NAME)" a line, NAME.wav beside it), printed per sentence: the reference
and, per system, the words recognised, the confidence (the engine's), the
errors and the real-time factor of recognition alone; then per system the
word error rate with substitutions, deletions and insertions, the time of
recognition alone and of the whole process, and the peak resident memory.
The read sentences are not part of the development set: they stay a report,
run once at the end of a round of tuning, never to choose a setting.

The peer is left out when it is not installed.  Both systems' words pass
one normalisation: lower case, the fillers ("<s>", "</s>", "<sil>",
"[NOISE]", ...) dropped, the pronunciation mark "(2)" cut.  Exits 1 when a
run fails.
"""

import argparse
import concurrent.futures
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_speech"))
import make_dev_set  # noqa: E402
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
    """The test data's recordings, as ListDictationDevelopment lists them."""
    rows = read_transcription(os.path.join(data, "cards", "cards.transcription"))
    for _, name, path, words in make_dev_set.RAW_RECORDINGS:
        rows.append((name, os.path.join(data, path), words.split()))
    return rows


def run_engine(args, name, work, transcription=None):
    out = os.path.join(work, "engine.%s.out" % name)
    command = [os.path.join(args.tools, "real_speech_dictation_demo"), "--dir", args.dir,
               "--data", args.data, "--file", name]
    for setting in args.set:
        command += ["--set", setting]
    if transcription:
        command += ["--transcription", transcription]
    elif args.development:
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


def peer_command(log):
    return ["-hmm", os.path.join(MODEL_DIR, "en-us"),
            "-lm", os.path.join(MODEL_DIR, "en-us.lm.bin"),
            "-dict", os.path.join(MODEL_DIR, "cmudict-en-us.dict"), "-logfn", log]


def run_peer_batch(rows, work):
    """The peer's batch program over rows in one process (all WAV files with
    44-byte headers, or all raw samples): ({name: words}, recognition CPU
    seconds, whole process CPU seconds, peak kB), or None."""
    ctl = os.path.join(work, "peer.ctl")
    hyp = os.path.join(work, "peer.hyp")
    log = os.path.join(work, "peer.log")
    if os.path.exists(log):  # the peer appends to its log
        os.remove(log)
    raw = rows[0][1].endswith(".raw")
    extension = ".raw" if raw else ".wav"
    with open(ctl, "w") as f:
        for name, path, _ in rows:
            f.write(path[:-len(extension)] + "\n")
    command = ["pocketsphinx_batch"] + peer_command(log) + [
        "-ctl", ctl, "-cepdir", "/", "-cepext", extension, "-adcin", "yes",
        "-adchdr", "0" if raw else "44", "-hyp", hyp]
    status, cpu, peak, _ = run_measured(command, os.path.join(work, "peer.out"))
    if status != 0:
        return None
    names = {path[:-len(extension)]: name for name, path, _ in rows}
    words = {}
    with open(hyp) as f:
        for line in f:
            line = line.strip()
            if not line.endswith(")") or "(" not in line:
                continue
            tail = line[line.rfind("(") + 1:-1].split()
            if tail and tail[0] in names:
                words[names[tail[0]]] = normalise(line[:line.rfind("(")].split())
            elif tail and os.path.basename(tail[0]) in {os.path.basename(k) for k in names}:
                for k, v in names.items():
                    if os.path.basename(k) == os.path.basename(tail[0]):
                        words[v] = normalise(line[:line.rfind("(")].split())
    recognition = 0.0
    with open(log, errors="replace") as f:
        for line in f:
            fields = line.split()
            # "TOTAL fwdtree 3.17 CPU 1.065 xRT", and fwdflat, bestpath
            if "TOTAL" in fields and "CPU" in fields and "xRT" in fields:
                recognition += float(fields[fields.index("CPU") - 1])
    return words, recognition, cpu, peak


def run_peer_one(path, work):
    """The peer's batch program over one file, as run_peer gives it."""
    start = time.monotonic()
    result = run_peer_batch([("one", path, [])], work)
    if result is None:
        return None
    words, recognition, cpu, peak = result
    return {"words": words.get("one", []), "recognition": recognition, "confidence": "-",
            "cpu": cpu, "wall": time.monotonic() - start, "peak": peak}


def read_dev_sets(args):
    sets = []
    wanted = set(filter(None, args.sets.split(",")))
    conditions = set(filter(None, args.conditions.split(",")))
    with open(os.path.join(args.dev_set, "sets.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 3 and (not wanted or fields[0] in wanted) and \
                    (not conditions or fields[1] in conditions):
                sets.append((fields[0], fields[1],
                             os.path.join(args.dev_set, fields[2], "transcription")))
    return sets


def dev_set_main(args, systems):
    """Every set and condition of the dictation development set, both
    systems side by side."""
    print("%-26s %-6s %5s %5s  %6s %13s  %6s  %7s %7s  %7s" %
          ("set/condition", "system", "utts", "words", "WER%", "S/D/I", "SER%",
           "RTFrec", "RTFall", "peakMB"))
    failed = False
    totals = {s: [0, 0, 0, 0, 0] for s in systems}
    groups = {}
    times = {s: [0.0, 0.0] for s in systems}
    with tempfile.TemporaryDirectory() as work:
        for name, condition, transcription in read_dev_sets(args):
            rows = read_transcription(transcription)
            seconds = sum(audio_seconds(path) for _, path, _ in rows)
            results = {}
            for system in systems:
                if system == "engine":
                    scratch = os.path.join(work, "engine")
                    os.makedirs(scratch, exist_ok=True)
                    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
                        runs = list(pool.map(
                            lambda row: run_engine(args, row[0], scratch, transcription), rows))
                    if any(r is None for r in runs):
                        results[system] = None
                        continue
                    results[system] = ({row[0]: r["words"] for row, r in zip(rows, runs)},
                                       sum(r["recognition"] for r in runs),
                                       sum(r["cpu"] for r in runs),
                                       max(r["peak"] for r in runs))
                elif args.peer == "batch":
                    scratch = os.path.join(work, "peer")
                    os.makedirs(scratch, exist_ok=True)
                    results[system] = run_peer_batch(rows, scratch)
                else:
                    runs = [run_peer(path, work) for _, path, _ in rows]
                    results[system] = None if any(r is None for r in runs) else (
                        {row[0]: r["words"] for row, r in zip(rows, runs)},
                        sum(r["recognition"] for r in runs), sum(r["cpu"] for r in runs),
                        max(r["peak"] for r in runs))
            for system in systems:
                result = results.get(system)
                if result is None:
                    print("%-26s %-6s  the run failed" % (name + "/" + condition, system))
                    failed = True
                    continue
                hyps, recognition, cpu, peak = result
                s = d = i = wrong = words = 0
                for uid, _, reference in rows:
                    es, ed, ei = align(reference, hyps.get(uid, []))
                    s, d, i = s + es, d + ed, i + ei
                    words += len(reference)
                    wrong += (es + ed + ei) > 0
                for k, v in enumerate((s, d, i, wrong, words)):
                    totals[system][k] += v
                cell = groups.setdefault(condition, {}).setdefault(system, [0, 0])
                cell[0] += s + d + i
                cell[1] += words
                print("%-26s %-6s %5d %5d  %6.1f %13s  %6.1f  %7.4f %7.4f  %7.1f" %
                      (name + "/" + condition, system, len(rows), words,
                       100.0 * (s + d + i) / max(1, words), "%d/%d/%d" % (s, d, i),
                       100.0 * wrong / max(1, len(rows)), recognition / seconds, cpu / seconds,
                       peak / 1024.0))
                sys.stdout.flush()
            if all(results.get(system) is not None for system in systems):
                for system in systems:
                    times[system][0] += results[system][1]
                    times[system][1] += seconds
    print()
    print("word errors per condition over the sets (%):")
    print("%-22s" % "condition" + "".join(" %10s" % s for s in systems))
    for condition in sorted(groups):
        cells = groups[condition]
        print("%-22s" % condition + "".join(
            " %10s" % ("%.1f" % (100.0 * cells[s][0] / max(1, cells[s][1]))
                       if s in cells else "-") for s in systems))
    for system in systems:
        s, d, i, wrong, words = totals[system]
        if words:
            print("%-26s %-6s %5s %5d  %6.1f %13s" % ("all", system, "", words,
                                                       100.0 * (s + d + i) / words,
                                                       "%d/%d/%d" % (s, d, i)))
    if "peer" in times and times["peer"][0] > 0 and "engine" in times:
        print("engine recognition time against the peer's (where both ran): %.3f" %
              (times["engine"][0] / times["peer"][0]))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tools", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--data", default=DATA_DIR)
    parser.add_argument("--system", default="both", choices=["both", "engine", "peer"])
    parser.add_argument("--peer", default="batch", choices=["batch", "continuous"])
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--set", action="append", default=[])
    parser.add_argument("--sets", default="")
    parser.add_argument("--conditions", default="")
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--development", action="store_true")
    chosen.add_argument("--transcription")
    chosen.add_argument("--dev-set")
    args = parser.parse_args()
    program = "pocketsphinx_batch" if args.peer == "batch" else "pocketsphinx_continuous"
    if args.dev_set:
        args.dev_set = os.path.abspath(args.dev_set)
        systems = []
        if args.system in ("both", "engine"):
            systems.append("engine")
        if args.system in ("both", "peer"):
            if shutil.which(program):
                systems.append("peer")
            else:
                print("the peer (%s) is not installed: its figures are left out" % program)
        return dev_set_main(args, systems)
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
        if shutil.which(program):
            systems.append("peer")
        else:
            print("the peer (%s) is not installed: its figures are left out" % program)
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
                if system == "engine":
                    r = run_engine(args, name, work)
                elif args.peer == "batch":
                    r = run_peer_one(path, work)
                else:
                    r = run_peer(path, work)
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
