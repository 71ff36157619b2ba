#!/usr/bin/env python3
"""The thread-label checker on small trees: a tree whose threaded test files
are all listed passes; a file that starts a thread itself, through a fixture
header or through a listed call, and is not listed, is reported, as are a
listed file that is gone and a skip of no listed test."""
import tempfile
import unittest

from checker_tree import make_tree, run_checker


TABLE = """# threaded tests
start start_receiver
tests/engine/pump_test.cpp
skip PumpTest.UnlocksForeignMutex
"""

FILES = {
    "tests/engine/pump_test.cpp":
        "#include <thread>\nTEST(PumpTest, Runs) { std::thread t([] {}); t.join(); }\n"
        "TEST(PumpTest, UnlocksForeignMutex) {}\n",
    "tests/engine/plain_test.cpp":
        "// std::thread is named only in a comment.\nTEST(PlainTest, Adds) {}\n",
    "tests/engine/rig.h": "inline void rig() { pthread_create(0, 0, 0, 0); }\n",
    "tests/fuzz/pump.cpp": "void f() { std::thread t; }\n",
    "tests/support/helpers.h": "inline void quiet() {}\n",
}


def run(root):
    return run_checker("check_threads", root)


class CheckThreadsTest(unittest.TestCase):
    def test_listed_threaded_files_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(FILES, **{"tests/threads.txt": TABLE}))
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_unlisted_threaded_files_are_reported(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(FILES, **{
                "tests/threads.txt": TABLE,
                "tests/engine/socket_test.cpp":
                    '#include "rig.h"\n#include "helpers.h"\nTEST(SocketTest, Reads) { rig(); }\n',
                "tests/engine/client_test.cpp": "TEST(ClientTest, Attaches) {\n  start_receiver();\n}\n",
                "tests/kadolib/async_test.cpp": "TEST(AsyncTest, Waits) { auto f = std::async([] {}); }\n",
            }))
            result = run(root)
            self.assertEqual(result.returncode, 1)
            out = result.stdout
            self.assertIn("tests/engine/socket_test.cpp: starts a thread: pthread_create at "
                          "tests/engine/rig.h:1", out)
            self.assertIn("tests/engine/client_test.cpp: starts a thread: start_receiver at "
                          "tests/engine/client_test.cpp:2", out)
            self.assertIn("tests/kadolib/async_test.cpp: starts a thread: std::async", out)
            self.assertNotIn("plain_test", out)
            self.assertNotIn("fuzz", out)
            self.assertIn("check_threads: 3 problem(s)", out)

    def test_stale_entries_are_reported(self):
        table = TABLE + "tests/engine/gone_test.cpp\nskip PumpTest.Missing\n"
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(FILES, **{"tests/threads.txt": table}))
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("tests/threads.txt:5: tests/engine/gone_test.cpp does not exist",
                          result.stdout)
            self.assertIn("tests/threads.txt:6: skip PumpTest.Missing names no test of a listed file",
                          result.stdout)
            self.assertIn("check_threads: 2 problem(s)", result.stdout)


if __name__ == "__main__":
    unittest.main()
