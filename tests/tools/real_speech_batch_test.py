#!/usr/bin/env python3
"""real_speech_batch compiles its grammar into a folder of its own: runs at
once over one package folder, each with its own grammar, each recognise with
their own; the package folder is left as it was, the run's own folder is
removed, and a folder named with --work keeps the grammar files.  Costs of
the grammar front that are not finite numbers are refused.  Skipped (77)
when the public model or the programs are missing."""
import os
import subprocess
import sys
import tempfile

SKIP = 77
MODEL = "/usr/share/pocketsphinx/model/en-us"
RECORDING = "/usr/share/pocketsphinx/test/data/goforward.raw"
GRAMMARS = {
    "forward": ("go forward ten meters", "go forward ten meters"),
    "other": ("go back two feet | go left three feet", None),
}


def run_batch(tools, package, grammar, listing, env, work=None, extra=()):
    command = [os.path.join(tools, "real_speech_batch"), "--dir", package, "--grammar", grammar,
               "--list", listing]
    if work:
        command += ["--work", work]
    command += list(extra)
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            universal_newlines=True)


def words_of(output):
    for line in output.splitlines():
        fields = line.split("\t")
        if fields[0] == "goforward":
            return fields[3] if len(fields) > 3 else ""
    return None


def main():
    tools = sys.argv[1]
    for tool in ("real_speech_convert", "real_speech_batch", "grammar_compiler"):
        if not os.path.exists(os.path.join(tools, tool)):
            print("real_speech_batch_test: skipped: this build has no " + tool)
            return SKIP
    for path in (os.path.join(MODEL, "en-us", "mdef"), os.path.join(MODEL, "cmudict-en-us.dict"),
                 RECORDING):
        if not os.path.exists(path):
            print("real_speech_batch_test: skipped: missing " + path)
            return SKIP
    failures = []
    with tempfile.TemporaryDirectory() as root:
        package = os.path.join(root, "package")
        scratch = os.path.join(root, "tmp")
        os.makedirs(package)
        os.makedirs(scratch)
        subprocess.run([os.path.join(tools, "real_speech_convert"), package], check=True,
                       stdout=subprocess.DEVNULL)
        before = sorted(os.listdir(package))
        listing = os.path.join(root, "list")
        with open(listing, "w") as f:
            f.write("goforward\t%s\n" % RECORDING)
        vocabulary = {}
        for name, (rule, _) in GRAMMARS.items():
            with open(os.path.join(root, name + ".gram"), "w") as f:
                f.write("#JSGF V1.0;\ngrammar %s;\npublic <s> = %s;\n" % (name, rule))
            vocabulary[name] = set(rule.replace("|", " ").split())
        env = dict(os.environ, TMPDIR=scratch)
        # Three runs of each grammar at once over the one package folder.
        runs = [(name, run_batch(tools, package, os.path.join(root, name + ".gram"), listing, env))
                for _ in range(3) for name in GRAMMARS]
        for name, process in runs:
            out, err = process.communicate(timeout=300)
            words = words_of(out)
            expected = GRAMMARS[name][1]
            if process.returncode != 0 or words is None:
                failures.append("%s: status %d: %s" % (name, process.returncode, err.strip()))
            elif not words or not set(words.split()) <= vocabulary[name]:
                failures.append("%s: recognised %r, not a sentence of its grammar" % (name, words))
            elif expected is not None and words != expected:
                failures.append("%s: recognised %r, not %r" % (name, words, expected))
        if sorted(os.listdir(package)) != before:
            failures.append("the package folder changed: %s" % sorted(os.listdir(package)))
        if os.listdir(scratch):
            failures.append("the runs left %s in $TMPDIR" % os.listdir(scratch))
        # A folder named by the caller keeps the compiled grammar.
        work = os.path.join(root, "work")
        os.makedirs(work)
        process = run_batch(tools, package, os.path.join(root, "forward.gram"), listing, env, work)
        out, err = process.communicate(timeout=300)
        if process.returncode != 0 or words_of(out) != GRAMMARS["forward"][1]:
            failures.append("--work: status %d, %r: %s" % (process.returncode, out, err.strip()))
        elif not os.path.exists(os.path.join(work, "batch.img")):
            failures.append("--work: no batch.img in %s" % os.listdir(work))
        # An unusable work folder is an error, not a run over some other grammar.
        process = run_batch(tools, package, os.path.join(root, "forward.gram"), listing, env,
                            os.path.join(root, "no", "such"))
        out, err = process.communicate(timeout=300)
        if process.returncode == 0:
            failures.append("--work into a missing folder succeeded: %r" % out)
        # The grammar front's costs: a finite number each, else a usage error.
        for option, value, status in (("--word-cost", "1.5", 0), ("--noise-cost", "4", 0),
                                      ("--silence-cost", "-0.5", 0), ("--word-cost", "nan", 2),
                                      ("--silence-cost", "1x", 2), ("--noise-cost", "", 2),
                                      ("--word-cost", "inf", 2)):
            process = run_batch(tools, package, os.path.join(root, "forward.gram"), listing, env,
                                extra=(option, value))
            out, err = process.communicate(timeout=300)
            if process.returncode != status:
                failures.append("%s %r: status %d, not %d: %s" %
                                (option, value, process.returncode, status, err.strip()))
            elif status == 0 and words_of(out) != GRAMMARS["forward"][1]:
                failures.append("%s %r: recognised %r" % (option, value, words_of(out)))
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("real_speech_batch_test: %d concurrent runs, each with its own grammar" % 6)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
