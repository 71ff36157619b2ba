#!/usr/bin/env python3
"""Runs sets of the real-speech development set (made by make_dev_set.py)
through the engine (real_speech_batch, with the converted model) and through
the peer recogniser of Debian's pocketsphinx package (pocketsphinx_batch,
its default settings) with the same dictionary, acoustic model and grammar
file, one whole process per set, condition and system, and prints per set
and condition, side by side: word error rate with substitutions, deletions
and insertions, sentence error rate, the real-time factor of recognition
alone and of the whole process, and the peak resident memory; then the word
error rates of every system per condition over the sets (the conditions
padded as real captures apart from the unpadded ones), the processor time
of the engine's recognition against the peer's, and the sets and
conditions where an engine system misses a bar against the peer: more word
errors than the peer's (in white noise and babble more than 1.1 times the
peer's), recognition above 0.6 of the peer's processor time, or peak memory
above 1.5 times the peer's.

    evaluate.py --dev DEV_DIR --engine-dir DIR --tools TOOLS_DIR
                [--slice N] [--sets NAME,...] [--conditions NAME,...]
                [--system both|engine|peer] [--norm shipped|whole|running|both]
                [--param "KEY = VALUE;"]... [--batch=ARG]... [--jobs N] [--errors]
                [--fidelity [--fidelity-frames all|speech|silence]] [--system none]

DIR holds real_speech.pkg (real_speech_convert); TOOLS_DIR the built
programs.  --slice takes the first N recordings of every set and condition;
--sets and --conditions choose sets and conditions by name; --param passes
parameter text to the engine; --norm runs the engine with the package's
shipped normalisation of the features' mean (the batch tools' parameters),
with the whole utterance's mean, with the running mean, or with both of
the last two as two systems; --errors lists the recordings any system gets
wrong.  --jobs N runs N sets at once: the word errors are the same, but the
processor times of runs that share the machine are not to be compared.
Exits 1 when a run fails.

--fidelity also prints, per voice of the sets run (the lists' fourth
column), how faithfully the package's labeler ranks the tied states against
the model's exact scores (real_speech_fidelity): the shares of frames whose
aligned state lies beyond ranks 1, 8, 64 and 255 under the exact scores and
in the labeler's list, the exact best state's in the labeler's list, and
the labeler's excess over the exact model at rank 255.  The exact model's
alignments are kept in DEV_DIR/fidelity_cache.  --fidelity-frames counts
only the frames the exact alignment gives a speech state, or a silence or
noise state (default: all).  --system none runs no recogniser (the
fidelity alone).

The development set chooses the settings.  The read sentences of the test
data ("librivox") are not part of it and stay a report, run once at the end
of a round of tuning (real_speech_dictation_wer.py), never to choose a
setting.
"""

import argparse
import concurrent.futures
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


def run_measured(command, stdout_path, env=None):
    """Runs command with stdout into a file (with env added to the
    environment); (status, CPU seconds, peak kB, wall seconds) of the whole
    process."""
    start = time.monotonic()
    with open(stdout_path, "w") as out:
        process = subprocess.Popen(command, stdout=out, stderr=subprocess.PIPE,
                                   env=dict(os.environ, **(env or {})))
        # The child's own resource use, not the sum of all children so far.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        stderr = process.stderr.read().decode(errors="replace")
        process.stderr.close()
    if process.returncode != 0:
        sys.stderr.write(stderr)
    return (process.returncode, usage.ru_utime + usage.ru_stime, usage.ru_maxrss,
            time.monotonic() - start)


# The engine's normalisations of the features' mean: the parameter text
# each one adds ("shipped": the batch tools' own parameters).
NORMALISATIONS = {
    "shipped": [],
    "whole": ["rec.norm.cell_normalize = true;"],
    "running": ["rec.norm.cell_normalize = false;"],
}


def run_engine(args, grammar, rows, work, norm="shipped"):
    list_path = os.path.join(work, "engine.list")
    with open(list_path, "w") as f:
        for uid, path, _ in rows:
            f.write("%s\t%s\n" % (uid, path))
    command = [os.path.join(args.tools, "real_speech_batch"), "--dir", args.engine_dir,
               "--grammar", grammar, "--list", list_path]
    for p in NORMALISATIONS[norm] + args.param:
        command += ["--param", p]
    command += getattr(args, "batch", [])
    out = os.path.join(work, "engine.out")
    # One thread of the linear-algebra library, as the server runs
    # (scripts/serve) and the peer on one core: its worker threads only
    # wait for the engine's small products (on the go-forward recording
    # recognition 0.019 against 0.0165 s an utterance, the whole process
    # twice the processor time).
    status, cpu, peak, _ = run_measured(command, out, {"OPENBLAS_NUM_THREADS": "1"})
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


FIDELITY_RANKS = (1, 8, 64, 255)


def run_fidelity(args, dev, entry):
    """The fidelity counts of one set and condition: {voice: [frames, 4
    exact, 4 labeler, 4 best]}, or None when the run failed."""
    name, condition = entry[0], entry[1]
    cache = os.path.join(dev, "fidelity_cache")
    os.makedirs(cache, exist_ok=True)
    command = [os.path.join(args.tools, "real_speech_fidelity"), dev,
               os.path.join(args.engine_dir, "real_speech.pkg"), "--sets", name,
               "--conditions", condition, "--cache", cache, "--raw",
               "--frames", args.fidelity_frames]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return None
    counts = {}
    for line in result.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) == 17 and fields[0] == "fidelity":
            counts[fields[3]] = [float(v) for v in fields[4:]]
    return counts


def print_fidelity(by_voice):
    """The table of fidelity per voice (and over all), shares in %."""
    print()
    print("frames whose state lies beyond rank R (%%), R = %s: the aligned state under the "
          "exact scores | in the labeler's list | the exact best state in the labeler's list; "
          "the labeler's excess over the exact at R = 255" %
          " / ".join(str(r) for r in FIDELITY_RANKS))
    print("%-36s %7s  %-23s  %-23s  %-23s  %6s" %
          ("voice", "frames", "exact", "labeler", "best", "excess"))
    total = [0.0] * 13
    rows = sorted(by_voice.items()) + [("all", None)]
    for voice, counts in rows:
        if counts is None:
            counts = total
        else:
            total = [a + b for a, b in zip(total, counts)]
        frames = max(counts[0], 1.0)
        cells = ["".join(" %5.1f" % (100.0 * v / frames) for v in counts[1 + 4 * k:5 + 4 * k])
                 for k in range(3)]
        print("%-36s %7.0f  %s  %s  %s  %6.1f" %
              (voice, counts[0], cells[0], cells[1], cells[2],
               100.0 * (counts[8] - counts[4]) / frames))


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


# The bars an engine system is held to against the peer per set and
# condition: its word errors at most the peer's, in noise at most
# NOISE_RATIO times them; its recognition at most TIME_RATIO of the peer's
# processor time; its peak memory at most MEMORY_RATIO times the peer's.
NOISE_RATIO = 1.1
TIME_RATIO = 0.6
MEMORY_RATIO = 1.5


def missed_bars(condition, ours, peer):
    """The bars (names among "words", "time", "memory") that ours misses
    against peer in condition; each is (word errors, recognition seconds,
    peak kB)."""
    noisy = condition.startswith(("white", "babble"))
    missed = []
    if ours[0] > (NOISE_RATIO * peer[0] if noisy else peer[0]):
        missed.append("words")
    if ours[1] > TIME_RATIO * peer[1]:
        missed.append("time")
    if ours[2] > MEMORY_RATIO * peer[2]:
        missed.append("memory")
    return missed


def engine_systems(norm):
    """(system name, normalisation) of the engine's runs."""
    if norm == "both":
        return [("eng/whole", "whole"), ("eng/run", "running")]
    return [("engine", norm)]


def run_set(args, dev, systems, entry, work):
    """Every system over one set and condition: (rows, {system: result or
    None})."""
    name, condition, grammar, list_name = entry
    rows = read_list(os.path.join(dev, list_name), args.slice)
    results = {}
    if not rows:
        return rows, results
    grammar_path = os.path.join(dev, grammar)
    for system, norm in systems:
        scratch = os.path.join(work, "%s.%s.%s" % (name, condition, system.replace("/", "_")))
        os.makedirs(scratch, exist_ok=True)
        if norm is None:
            results[system] = run_peer(args, grammar_path, rows, dev, scratch)
        else:
            results[system] = run_engine(args, grammar_path, rows, scratch, norm)
    return rows, results


def group_of(condition):
    """(base condition, padded) of a condition name."""
    if condition.endswith("_pad"):
        return condition[:-len("_pad")], True
    return condition, False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dev", required=True)
    parser.add_argument("--engine-dir", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--slice", type=int, default=0)
    parser.add_argument("--sets", default="")
    parser.add_argument("--conditions", default="")
    parser.add_argument("--system", choices=["both", "engine", "peer", "none"], default="both")
    parser.add_argument("--norm", choices=["shipped", "whole", "running", "both"],
                        default="shipped")
    parser.add_argument("--param", action="append", default=[])
    parser.add_argument("--batch", action="append", default=[])
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--errors", action="store_true")
    parser.add_argument("--fidelity", action="store_true")
    parser.add_argument("--fidelity-frames", choices=["all", "speech", "silence"], default="all")
    args = parser.parse_args()
    dev = os.path.abspath(args.dev)
    args.engine_dir = os.path.abspath(args.engine_dir)
    wanted = set(filter(None, args.sets.split(",")))
    wanted_conditions = set(filter(None, args.conditions.split(",")))
    sets = []
    with open(os.path.join(dev, "sets.tsv")) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 4 and (not wanted or fields[0] in wanted) and \
                    (not wanted_conditions or fields[1] in wanted_conditions):
                sets.append(fields)
    systems = []
    if args.system in ("both", "engine"):
        systems += engine_systems(args.norm)
    if args.system in ("both", "peer"):
        if shutil.which("pocketsphinx_batch") is None:
            print("evaluate.py: pocketsphinx_batch is not installed: the peer is left out",
                  file=sys.stderr)
        else:
            systems.append(("peer", None))
    if not systems and not args.fidelity:
        return 1
    names = [s for s, _ in systems]
    print("%-23s %-9s %5s %5s  %6s %13s  %6s  %7s %7s  %7s" %
          ("set/condition", "system", "utts", "words", "WER%", "S/D/I", "SER%",
           "RTFrec", "RTFall", "peakMB"))
    failed = False
    totals = {s: [0, 0, 0, 0, 0] for s in names}
    # (base condition, padded) -> system -> [errors, words]
    groups = {}
    # system -> [recognition CPU seconds, audio seconds] of the sets every
    # system ran
    times = {s: [0.0, 0.0] for s in names}
    # system -> [(set/condition, missed bars, errors, peer's errors, time
    # ratio, memory ratio)], and the number of sets both ran
    misses = {s: [] for s in names if s != "peer"}
    compared = 0
    with tempfile.TemporaryDirectory() as work:
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            futures = [pool.submit(run_set, args, dev, systems, entry, work) for entry in sets]
            fidelity = [pool.submit(run_fidelity, args, dev, entry) for entry in sets] \
                if args.fidelity else []
            for entry, future in zip(sets, futures):
                name, condition = entry[0], entry[1]
                rows, results = future.result()
                if not rows:
                    continue
                seconds = audio_seconds(rows)
                hyps_of = {}
                for system in names:
                    result = results.get(system)
                    if result is None:
                        print("%-23s %-9s  the run failed" % (name + "/" + condition, system))
                        failed = True
                        continue
                    hyps, recognition, cpu, peak = result
                    hyps_of[system] = hyps
                    s, d, i, wrong, words = score(rows, hyps)
                    for k, v in enumerate((s, d, i, wrong, words)):
                        totals[system][k] += v
                    cell = groups.setdefault(group_of(condition), {}).setdefault(system, [0, 0])
                    cell[0] += s + d + i
                    cell[1] += words
                    print("%-23s %-9s %5d %5d  %6.1f %13s  %6.1f  %7.4f %7.4f  %7.1f" %
                          (name + "/" + condition, system, len(rows), words,
                           100.0 * (s + d + i) / max(1, words), "%d/%d/%d" % (s, d, i),
                           100.0 * wrong / len(rows), recognition / seconds, cpu / seconds,
                           peak / 1024.0))
                    sys.stdout.flush()
                if len(hyps_of) == len(names):
                    for system in names:
                        times[system][0] += results[system][1]
                        times[system][1] += seconds
                    if "peer" in names:
                        compared += 1
                        peer = results["peer"]
                        peer_bars = (sum(score(rows, peer[0])[:3]), peer[1], peer[3])
                        for system in misses:
                            ours = results[system]
                            bars = (sum(score(rows, ours[0])[:3]), ours[1], ours[3])
                            missed = missed_bars(condition, bars, peer_bars)
                            if missed:
                                misses[system].append(
                                    (name + "/" + condition, missed, bars[0], peer_bars[0],
                                     bars[1] / max(peer_bars[1], 1e-9),
                                     bars[2] / max(peer_bars[2], 1e-9)))
                if args.errors:
                    for uid, _, reference in rows:
                        wrong = {sy: hyps_of[sy].get(uid, []) for sy in hyps_of
                                 if hyps_of[sy].get(uid, []) != reference}
                        if wrong:
                            print("    %s ref: %s" % (uid, " ".join(reference)))
                            for sy, hyp in wrong.items():
                                print("    %s %-10s %s" % (" " * len(uid), sy + ":",
                                                           " ".join(hyp)))
            by_voice = {}
            for entry, future in zip(sets, fidelity):
                counts = future.result()
                if counts is None:
                    print("%-23s fidelity: the run failed" % (entry[0] + "/" + entry[1]))
                    failed = True
                    continue
                for voice, values in counts.items():
                    cell = by_voice.setdefault(voice, [0.0] * 13)
                    by_voice[voice] = [a + b for a, b in zip(cell, values)]
    if args.fidelity:
        print_fidelity(by_voice)
    if not names:
        return 1 if failed else 0
    print()
    print("word errors per condition over the sets (%):")
    print("%-22s" % "condition" + "".join(" %10s" % s for s in names))
    for (base, padded) in sorted(groups):
        cells = groups[(base, padded)]
        label = base + (" padded" if padded else "")
        print("%-22s" % label + "".join(
            " %10s" % ("%.1f" % (100.0 * cells[s][0] / max(1, cells[s][1]))
                       if s in cells else "-") for s in names))
    for system in names:
        s, d, i, wrong, words = totals[system]
        if words:
            print("%-23s %-9s %5s %5d  %6.1f %13s" % ("all", system, "", words,
                                                        100.0 * (s + d + i) / words,
                                                        "%d/%d/%d" % (s, d, i)))
    if "peer" in times and times["peer"][0] > 0:
        for system in names:
            if system != "peer" and times[system][1] > 0:
                print("%s recognition time against the peer's (where every system ran): %.3f" %
                      (system, times[system][0] / times["peer"][0]))
    for system, missed in misses.items():
        print()
        print("%s meets every bar on %d of %d sets and conditions (word errors at most the "
              "peer's, %.1f times in noise; recognition time at most %.1f, memory %.1f times "
              "the peer's); misses:" % (system, compared - len(missed), compared, NOISE_RATIO,
                                        TIME_RATIO, MEMORY_RATIO))
        for label, bars, errors, peer_errors, time_ratio, memory_ratio in missed:
            print("  %-23s %-18s errors %4d against %4d, time %.2f, memory %.2f" %
                  (label, ",".join(bars), errors, peer_errors, time_ratio, memory_ratio))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
