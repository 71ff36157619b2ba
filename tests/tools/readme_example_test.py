#!/usr/bin/env python3
"""The README's "First ten minutes" run as written: its shell blocks (the
fences marked "sh" of that section, in order, in one shell with -e) run in a
folder laid out as a clone after scripts/serve (build/plain/tools of this
build, build/plain/serve a run tree of make_run_tree over the converted
public model), with PORT the port of the server started on that tree, as
scripts/serve starts it.  A README whose commands no longer work, or whose
section has no block, fails.  The recordings the README has recognised
must come out with no word wrong, and a client the README has save its
audio must print where.  Skipped (77) when the public model, its
test recordings, sox or the programs are missing, and where
KADO_SMALL_SAMPLES is set (the sanitizer runs).

    readme_example_test.py README BUILD_DIR WORK_DIR"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
MODEL = "/usr/share/pocketsphinx/model/en-us/en-us"
DATA = "/usr/share/pocketsphinx/test/data"
SECTION = "## First ten minutes"
# The user's own recording the README converts: a cards recording at
# another rate, in stereo, as a recorder may write it.
OWN_SOURCE = os.path.join(DATA, "cards", "003.wav")
OWN_WORDS = "seven of clubs"


def blocks(readme):
    """The "sh" blocks of the section, in order."""
    with open(readme) as f:
        text = f.read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        return None
    end = text.find("\n## ", start + 1)
    found = []
    block = None
    for line in text[start:end if end >= 0 else len(text)].splitlines():
        stripped = line.lstrip(" ")
        if block is None:
            if stripped == "```sh":
                indent, block = len(line) - len(stripped), []
        elif stripped == "```":
            found.append("\n".join(block) + "\n")
            block = None
        else:
            # A block inside a list item is indented as the item's text.
            block.append(line[indent:] if line[:indent].strip() == "" else line)
    return found


def main():
    readme, build, work = (os.path.abspath(arg) for arg in sys.argv[1:4])
    if os.environ.get("KADO_SMALL_SAMPLES", "") not in ("", "0"):
        # The sanitizer runs: the README's text is the plain build's check,
        # and the conversion takes minutes under the sanitizers.
        print("readme_example_test: skipped: small samples (the plain build runs it)")
        return SKIP
    tools = os.path.join(build, "tools")
    programs = [os.path.join(tools, name) for name in
                ("engine_client", "make_run_tree", "real_speech_convert", "grammar_compiler")]
    programs.append(os.path.join(build, "asrengine"))
    for path in programs + [os.path.join(MODEL, "mdef"), OWN_SOURCE]:
        if not os.path.exists(path):
            print("readme_example_test: skipped: missing " + path)
            return SKIP
    if not shutil.which("sox"):
        print("readme_example_test: skipped: no sox")
        return SKIP
    commands = blocks(readme)
    if not commands:
        print("readme_example_test: the README has no sh block under " + SECTION)
        return 1

    # The converted model is kept between runs, made again when the
    # converter is newer.
    model = os.path.join(work, "model")
    os.makedirs(model, exist_ok=True)
    package = os.path.join(model, "real_speech.pkg")
    if (not os.path.exists(package) or
            os.path.getmtime(programs[2]) > os.path.getmtime(package)):
        subprocess.run([programs[2], model], check=True, stdout=subprocess.DEVNULL)
    clone = os.path.join(work, "clone")
    shutil.rmtree(clone, ignore_errors=True)
    plain = os.path.join(clone, "build", "plain")
    os.makedirs(plain)
    os.symlink(tools, os.path.join(plain, "tools"))
    tree = os.path.join(plain, "serve")
    subprocess.run([programs[1], "--out", tree, "--package", model, "--autokill", "false"],
                   check=True, stdout=subprocess.DEVNULL)
    # The user's recording, in the folder the README's commands run in.
    subprocess.run(["sox", OWN_SOURCE, "-r", "44100", "-c", "2",
                    os.path.join(clone, "my-cards.wav")], check=True)

    records = os.path.join(tree, "rw", "temp", "toolkit.log")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    env.pop("KADO_AUDIO_ROOT", None)
    server = subprocess.Popen([programs[4], "", os.path.join(tree, "bin", "engine.cfg")],
                              cwd=tree, env=env)
    try:
        port = None
        deadline = time.time() + 60
        while port is None and time.time() < deadline and server.poll() is None:
            if os.path.exists(records):
                with open(records, errors="replace") as f:
                    found = re.findall(r" SPCH_PORT +([0-9]+)$", f.read(), re.M)
                if found and found[-1] != "0":
                    port = found[-1]
            time.sleep(0.1)
        if port is None:
            print("readme_example_test: the server did not listen")
            return 1
        script = "set -euo pipefail\n" + "\n".join(commands)
        run = subprocess.run(["bash", "-c", script], cwd=clone, env=dict(env, PORT=port),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             universal_newlines=True, timeout=600)
        print(run.stdout)
        if run.returncode != 0:
            print("readme_example_test: the README's commands failed (status %d)"
                  % run.returncode)
            return 1
        heard = re.findall(r"^  heard: *(.*)$", run.stdout, re.M)
        errors = re.findall(r"^  word errors ([0-9]+)$", run.stdout, re.M)
        failures = []
        if not heard or not errors or any(e != "0" for e in errors):
            failures.append("a recording with a reference was not recognised exactly")
        if OWN_WORDS not in heard:
            failures.append("the converted recording was not heard as '%s'" % OWN_WORDS)
        # A client asked to save prints where each recording was saved.
        if (any("engine_client -s " in block for block in commands) and
                not re.search(r"^  saved: +\S+\.pcm$", run.stdout, re.M)):
            failures.append("the saving client printed no saved file")
        for failure in failures:
            print("readme_example_test: " + failure)
        return 1 if failures else 0
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
