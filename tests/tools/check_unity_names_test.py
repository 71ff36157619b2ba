#!/usr/bin/env python3
"""The batch-name checker on a small tree: files whose local names differ
pass; two files' helpers that one call could reach, a constant defined in two
files, a local helper a header of the library declares too, a macro left
defined and a file-level using-directive are reported; helpers of the same
name that take different numbers of arguments, that live in sibling
namespaces or in different libraries, are not."""
import shutil
import tempfile
import unittest

from checker_tree import make_tree, run_checker


TABLE = """layer kado_base :
layer kado_server : kado_base
common/a kado_base
engine/one kado_server
engine/two kado_server
engine/api kado_server
"""

CLEAN = {
    "cmake/layers.txt": TABLE,
    "common/src/a.cpp": "namespace {\nint trace(int level) { return level; }\n}\n",
    "engine/one.cpp": "namespace {\nint oneSize = 4;\nint trace(int level) { return level; }\n}\n"
                      "#define ONE_LOG(x) (x)\nint useOne() { return ONE_LOG(oneSize); }\n"
                      "#undef ONE_LOG\n",
    "engine/two.cpp": "static int trace(const char* a, const char* b) { return a == b; }\n"
                      "enum class Kind { kSize };\n"
                      "namespace Kado { namespace one { int fill(int n) { return n; } } }\n",
    "engine/api.h": "int publicCall(int value);\n",
    "engine/api.cpp": "int publicCall(int value) { return value; }\n"
                      "namespace Kado { namespace two { int fill(int n) { return n; } } }\n",
}


def run(root):
    return run_checker("check_unity_names", root)


@unittest.skipUnless(shutil.which("ctags"), "needs Universal Ctags")
class CheckUnityNamesTest(unittest.TestCase):
    def test_distinct_names_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_names_that_meet_are_reported(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(CLEAN, **{
                "engine/two.cpp": "namespace {\nlong trace(long level) { return level; }\n"
                                  "const int oneSize = 8;\n"
                                  "int publicCall(long value) { return value; }\n}\n"
                                  "#define TWO_LOG(x) (x)\nusing namespace std;\n"
                                  "namespace Kado { namespace { int fill(int n) { return n; } } }\n",
            }))
            out = run(root).stdout
            self.assertIn("kado_server: trace defined in 2 files: engine/one.cpp:3, "
                          "engine/two.cpp:2", out)
            self.assertIn("kado_server: oneSize defined in 2 files", out)
            self.assertIn("engine/two.cpp:4: local function publicCall meets the one "
                          "engine/api.h:1 declares", out)
            self.assertIn("engine/two.cpp:6: macro TWO_LOG stays defined", out)
            self.assertIn("engine/two.cpp:7: file-level using namespace std", out)
            self.assertNotIn("common/src/a.cpp", out)
            self.assertIn("kado_server: publicCall defined in 2 files", out)
            # Kado's fill hides the global or outer one a call in Kado meant.
            self.assertIn("kado_server: fill defined in 2 files: engine/api.cpp:2 (Kado::two), "
                          "engine/two.cpp:8 (Kado)", out)
            self.assertIn("check_unity_names: 7 problem(s)", out)


if __name__ == "__main__":
    unittest.main()
