#!/usr/bin/env python3
"""The converted model's accuracy on a slice of the development set of real
captures against the peer recogniser's on the same files, dictionary and
grammars: the package is converted, a slice of the set is made with the
text-to-speech voices (make_dev_set.py), and both systems recognise its
phrases of every grammar clean, padded as a real capture (silence over a
noise floor) and through the telephone band, and the test data's
recordings.  Fails when the engine makes more word errors than MAX_RATIO
times the peer's in one of those conditions (over the sets), more than
WORDS_RATIO times the peer's on the single words of the large grammar
(over the conditions), when it gets a word of the test data's recordings
wrong, or when a search over the labeler's scores instead of its ranks does
not answer the cards recordings in time.  The recordings through the
telephone band are printed beside the peer's, not held to a bar.

    real_speech_accuracy_test.py TOOLS_DIR WORK_DIR [--max-ratio R] [--words-ratio R]
                                 [--count N]

Exits 77 (skipped) with a message when the peer, the acoustic model, its
test data, every voice or the engine's batch program (a build without the
demo programs) is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                     "real_speech")
sys.path.insert(0, TOOLS)

import evaluate  # noqa: E402
import make_dev_set  # noqa: E402

MODEL = "/usr/share/pocketsphinx/model/en-us"
DATA = "/usr/share/pocketsphinx/test/data"
# The conditions whose phrases are measured against the peer's (those where
# the engine is to make no more word errors than the peer), and that of the
# recordings, where it is to make none.
MEASURED = ("clean", "clean_pad", "tel8k", "tel8k_pad")
RECORDED = "recorded"
RECORDED_TEL = "recorded_tel8k"
# The set of single words of a large grammar, held to its own bar.
WORDS_SET = "words"


def skip(reason):
    print("real_speech_accuracy_test: skipped: " + reason)
    return SKIP


def view_search_finishes(tools, package, dev, work):
    """The search over the labeler's log-probability view (its "tertiary"
    output) instead of its ranks answers every cards recording within a
    time limit: a search reading only the view once waited for ever."""
    rows = evaluate.read_list(os.path.join(dev, "cards.recorded.list"), 0)
    listing = os.path.join(work, "view.list")
    with open(listing, "w") as f:
        for uid, path, _ in rows:
            f.write("%s\t%s\n" % (uid, path))
    command = [os.path.join(tools, "real_speech_batch"), "--dir", package, "--grammar",
               os.path.join(dev, "cards.gram"), "--list", listing, "--param",
               "rec.search.input.1.name = tertiary;"]
    try:
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=120, universal_newlines=True)
    except subprocess.TimeoutExpired:
        print("FAIL: the search over the labeler's scores did not finish in 120 s")
        return False
    answered = [line.split("\t")[0] for line in run.stdout.splitlines()
                if not line.startswith("load\t")]
    if run.returncode != 0 or answered != [uid for uid, _, _ in rows]:
        print("FAIL: the search over the labeler's scores answered %s (status %d): %s" %
              (answered, run.returncode, run.stderr.strip()))
        return False
    print("search over the labeler's scores: %d recordings answered" % len(answered))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tools")
    parser.add_argument("work")
    parser.add_argument("--max-ratio", type=float, default=1.0)
    parser.add_argument("--words-ratio", type=float, default=1.1)
    parser.add_argument("--count", type=int, default=12)
    args = parser.parse_args()
    for tool in ("real_speech_convert", "real_speech_batch", "grammar_compiler"):
        if not os.path.exists(os.path.join(args.tools, tool)):
            return skip("this build has no " + tool)
    if shutil.which("pocketsphinx_batch") is None:
        return skip("the peer recogniser (pocketsphinx_batch) is not installed")
    for path in (os.path.join(MODEL, "en-us", "mdef"), os.path.join(MODEL, "cmudict-en-us.dict"),
                 os.path.join(DATA, "cards")):
        if not os.path.exists(path):
            return skip("missing " + path)
    if not any(shutil.which(p) for p in ("flite", "espeak-ng", "text2wave")):
        return skip("no text-to-speech program (flite, espeak-ng, festival) is installed")

    work = os.path.abspath(args.work)
    package = os.path.join(work, "package")
    dev = os.path.join(work, "captures%d" % args.count)
    os.makedirs(package, exist_ok=True)
    subprocess.run([os.path.join(args.tools, "real_speech_convert"), package], check=True,
                   stdout=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(dev, "sets.tsv")):
        subprocess.run([sys.executable, os.path.join(TOOLS, "make_dev_set.py"), dev,
                        "--count", str(args.count), "--conditions", ",".join(MEASURED),
                        "--voices", "base"],
                       check=True, stdout=subprocess.DEVNULL)

    run = argparse.Namespace(tools=os.path.abspath(args.tools), engine_dir=package, param=[],
                             batch=[])
    # condition (or the single words) -> system -> [errors, words]
    totals = {}
    recorded_errors = 0
    with open(os.path.join(dev, "sets.tsv")) as f:
        sets = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for name, condition, grammar, list_name in sets:
        if condition not in MEASURED and condition not in (RECORDED, RECORDED_TEL):
            continue
        rows = evaluate.read_list(os.path.join(dev, list_name), 0)
        grammar_path = os.path.join(dev, grammar)
        for system in ("engine", "peer"):
            scratch = os.path.join(work, "run_" + system)
            os.makedirs(scratch, exist_ok=True)
            if system == "engine":
                result = evaluate.run_engine(run, grammar_path, rows, scratch)
            else:
                result = evaluate.run_peer(run, grammar_path, rows, dev, scratch)
            if result is None:
                print("%s/%s: the %s's run failed" % (name, condition, system))
                return 1
            s, d, i, _, words = evaluate.score(rows, result[0])
            print("%-19s %-6s words %4d  errors %3d (S/D/I %d/%d/%d)" %
                  (name + "/" + condition, system, words, s + d + i, s, d, i))
            if condition == RECORDED:
                if system == "engine":
                    recorded_errors += s + d + i
            elif condition != RECORDED_TEL:
                for group in (condition, WORDS_SET) if name == WORDS_SET else (condition,):
                    cell = totals.setdefault(group, {}).setdefault(system, [0, 0])
                    cell[0] += s + d + i
                    cell[1] += words
    if not view_search_finishes(args.tools, package, dev, work):
        return 1
    failed = False
    for group in MEASURED + (WORDS_SET,):
        if group not in totals:
            continue
        engine, peer = totals[group]["engine"], totals[group]["peer"]
        bar = args.words_ratio if group == WORDS_SET else args.max_ratio
        label = "single words" if group == WORDS_SET else "phrases " + group
        print("%-22s engine %3d, peer %3d word errors of %d (at most %.2f times the peer's)" %
              (label, engine[0], peer[0], engine[1], bar))
        if engine[0] > bar * peer[0]:
            print("FAIL: the engine's word errors on the %s are above %.2f times the peer's" %
                  (label, bar))
            failed = True
    if recorded_errors:
        print("FAIL: %d word errors on the test data's recordings" % recorded_errors)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
