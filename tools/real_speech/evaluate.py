#!/usr/bin/env python3
"""Runs sets of the real-speech development set (made by make_dev_set.py)
through the engine (real_speech_batch, with the converted model) and through
the peer recogniser of Debian's pocketsphinx package (pocketsphinx_batch,
its default settings) with the same dictionary, acoustic model and grammar
file, one whole process per set and system, and prints per set and
condition, side by side: word error rate with substitutions, deletions and
insertions, sentence error rate, the real-time factor of recognition alone
and of the whole process, and the peak resident memory.

    evaluate.py --dev DEV_DIR --engine-dir DIR --tools TOOLS_DIR
                [--slice N] [--sets NAME,...] [--system both|engine|peer]
                [--param "KEY = VALUE;"]... [--errors]

DIR holds real_speech.pkg (real_speech_convert); TOOLS_DIR the built
programs.  --slice takes the first N recordings of every set and condition;
--param passes parameter text to the engine; --errors lists the recordings
either system gets wrong.  Exits 1 when a run fails.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MODEL_DIR = "/usr/share/pocketsphinx/model/en-us"


def align(reference, hypothesis):
    """(substitutions, deletions, insertions) of the cheapest alignment."""
    r, h = reference, hypothesis
    # cost, s, d, i per cell; ties prefer fewer substitutions.
    prev = [(j, 0, 0, j) for j in range(len(h) + 1)]
    for i in range(1, len(r) + 1):
        cur = [(i, 0, i, 0)]
        for j in range(1, len(h) + 1):
            same = r[i - 1] == h[j - 1]
            c, s, d, n = prev[j - 1]
            best = (c + (0 if same else 1), s + (0 if same else 1), d, n)
            c, s, d, n = prev[j]
            best = min(best, (c + 1, s, d + 1, n))
            c, s, d, n = cur[j - 1]
            best = min(best, (c + 1, s, d, n + 1))
            cur.append(best)
        prev = cur
    return prev[-1][1:]


def read_list(path, count):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 3:
                rows.append((fields[0], fields[1], fields[2].split()))
    return rows[:count] if count else rows


def run_measured(command, stdout_path):
    """Runs command with stdout into a file; (status, CPU seconds, peak kB,
    wall seconds) of the whole process."""
    start = time.monotonic()
    with open(stdout_path, "w") as out:
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE)
        # The child's own resource use, not the sum of all children so far.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stderr = process.stderr.read().decode(errors="replace")
        process.stderr.close()
    if process.returncode != 0:
        sys.stderr.write(stderr)
    return (process.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss,
            time.monotonic() - start)


def run_engine(args, grammar, rows, work):
    list_path = os.path.join(work, "engine.list")
    with open(list_path, "w") as f:
        for uid, path, _ in rows:
            f.write("%s\t%s\n" % (uid, path))
    command = [os.path.join(args.tools, "real_speech_batch"), "--dir", args.engine_dir,
               "--grammar", grammar, "--list", list_path]
    for p in args.param:
        command += ["--param", p]
    out = os.path.join(work, "engine.out")
    status, cpu, peak, _ = run_measured(command, out)
    if status != 0:
        return None
    hyps, recognition = {}, 0.0
    with open(out) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "load" or len(fields) < 4:
                continue
            hyps[fields[0]] = fields[3].split()
            recognition += float(fields[1])
    return hyps, recognition, cpu, peak


def run_peer(args, grammar, rows, dev, work):
    ctl = os.path.join(work, "peer.ctl")
    ids = {}
    with open(ctl, "w") as f:
        for uid, path, _ in rows:
            entry = os.path.relpath(path, dev)[:-len(".wav")]
            ids[entry] = uid
            f.write(entry + "\n")
    hyp = os.path.join(work, "peer.hyp")
    log = os.path.join(work, "peer.log")
    command = ["pocketsphinx_batch", "-hmm", os.path.join(MODEL_DIR, "en-us"),
               "-dict", os.path.join(MODEL_DIR, "cmudict-en-us.dict"),
               "-fsg" if grammar.endswith(".fsg") else "-jsgf", grammar,
               "-ctl", ctl, "-cepdir", dev, "-cepext", ".wav", "-adcin", "yes",
               "-adchdr", "44", "-hyp", hyp, "-logfn", log]
    status, cpu, peak, _ = run_measured(command, os.path.join(work, "peer.out"))
    if status != 0:
        return None
    hyps = {}
    with open(hyp) as f:
        for line in f:
            line = line.strip()
            if not line.endswith(")") or "(" not in line:
                continue
            words, tail = line[:line.rfind("(")].split(), line[line.rfind("(") + 1:-1].split()
            if tail and tail[0] in ids:
                hyps[ids[tail[0]]] = words
    recognition = 0.0
    with open(log, errors="replace") as f:
        for line in f:
            # "TOTAL x seconds speech, y seconds CPU, z seconds wall"
            if "TOTAL" in line and "seconds CPU" in line:
                words = line.split()
                recognition = float(words[words.index("CPU,") - 2])
    return hyps, recognition, cpu, peak


def score(rows, hyps):
    s = d = i = wrong = words = 0
    for uid, _, reference in rows:
        es, ed, ei = align(reference, hyps.get(uid, []))
        s, d, i = s + es, d + ed, i + ei
        words += len(reference)
        wrong += (es + ed + ei) > 0
    return s, d, i, wrong, words


def audio_seconds(rows):
    total = 0.0
    for _, path, _ in rows:
        total += max(0, os.path.getsize(path) - 44) / 2 / 16000.0
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dev", required=True)
    parser.add_argument("--engine-dir", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--slice", type=int, default=0)
    parser.add_argument("--sets", default="")
    parser.add_argument("--system", choices=["both", "engine", "peer"], default="both")
    parser.add_argument("--param", action="append", default=[])
    parser.add_argument("--errors", action="store_true")
    args = parser.parse_args()
    dev = os.path.abspath(args.dev)
    args.engine_dir = os.path.abspath(args.engine_dir)
    wanted = set(filter(None, args.sets.split(",")))
    sets = []
    with open(os.path.join(dev, "sets.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 4 and (not wanted or fields[0] in wanted):
                sets.append(fields)
    systems = ["engine", "peer"] if args.system == "both" else [args.system]
    if "peer" in systems and shutil.which("pocketsphinx_batch") is None:
        print("evaluate.py: pocketsphinx_batch is not installed: the peer is left out",
              file=sys.stderr)
        systems.remove("peer")
    if not systems:
        return 1
    print("%-19s %-6s %5s %5s  %6s %13s  %6s  %7s %7s  %7s" %
          ("set/condition", "system", "utts", "words", "WER%", "S/D/I", "SER%",
           "RTFrec", "RTFall", "peakMB"))
    failed = False
    totals = {s: [0, 0, 0, 0, 0] for s in systems}
    with tempfile.TemporaryDirectory() as work:
        for name, condition, grammar, list_name in sets:
            rows = read_list(os.path.join(dev, list_name), args.slice)
            if not rows:
                continue
            seconds = audio_seconds(rows)
            grammar_path = os.path.join(dev, grammar)
            results = {}
            for system in systems:
                if system == "engine":
                    result = run_engine(args, grammar_path, rows, work)
                else:
                    result = run_peer(args, grammar_path, rows, dev, work)
                if result is None:
                    print("%-19s %-6s  the run failed" % (name + "/" + condition, system))
                    failed = True
                    continue
                hyps, recognition, cpu, peak = result
                results[system] = hyps
                s, d, i, wrong, words = score(rows, hyps)
                for k, v in enumerate((s, d, i, wrong, words)):
                    totals[system][k] += v
                print("%-19s %-6s %5d %5d  %6.1f %13s  %6.1f  %7.4f %7.4f  %7.1f" %
                      (name + "/" + condition, system, len(rows), words,
                       100.0 * (s + d + i) / max(1, words), "%d/%d/%d" % (s, d, i),
                       100.0 * wrong / len(rows), recognition / seconds, cpu / seconds,
                       peak / 1024.0))
            if args.errors:
                for uid, _, reference in rows:
                    wrong = {sy: results[sy].get(uid, []) for sy in results
                             if results[sy].get(uid, []) != reference}
                    if wrong:
                        print("    %s ref: %s" % (uid, " ".join(reference)))
                        for sy, hyp in wrong.items():
                            print("    %s %-6s %s" % (" " * len(uid), sy + ":", " ".join(hyp)))
    for system in systems:
        s, d, i, wrong, words = totals[system]
        if words:
            print("%-19s %-6s %5s %5d  %6.1f %13s" % ("all", system, "", words,
                                                        100.0 * (s + d + i) / words,
                                                        "%d/%d/%d" % (s, d, i)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
