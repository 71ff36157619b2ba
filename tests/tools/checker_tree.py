"""Small source trees for the checkers' own tests, and a checker of tools/
run over one."""
import os
import subprocess
import sys

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")


def make_tree(root, files):
    """Writes files ({path below root: text}), making their folders."""
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as out:
            out.write(text)


def run_checker(name, root, *args):
    """Runs tools/<name> over the tree at root; its output as text."""
    return subprocess.run([sys.executable, os.path.join(TOOLS, name), root] + list(args),
                          capture_output=True, text=True)
