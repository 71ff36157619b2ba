#!/usr/bin/env python3
"""The layer checker on small trees: a clean one passes; an upward include, a
unit of no layer and a declared link that no include uses are reported, with
file, line and layers."""
import tempfile
import unittest

from checker_tree import make_tree, run_checker


TABLE = """layer kado_base :
layer kado_runtime whole : kado_base
layer kado_server_base : kado_base
kadoapi/low kado_base
kadoapi/mid kado_runtime
engine/log kado_server_base
"""


def run(root, *args):
    return run_checker("check_layers", root, *args)


class CheckLayersTest(unittest.TestCase):
    def test_downward_includes_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {
                "cmake/layers.txt": TABLE,
                "kadoapi/inc/low.h": "#include <vector>\n",
                "kadoapi/inc/mid.h": '#include "low.h"\n',
                "kadoapi/src/mid.cpp": '#include "mid.h"\n#include "low.h"\n',
                "engine/log.h": '#include "low.h"\n',
            })
            result = run(root, "--graph")
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertIn("kado_runtime -> kado_base", result.stdout)

    def test_upward_include_and_unit_without_layer_are_reported(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {
                "cmake/layers.txt": TABLE,
                "kadoapi/inc/low.h": '// base\n#include "mid.h"\n',
                "kadoapi/inc/mid.h": "",
                "kadoapi/src/mid.cpp": '#include "low.h"\n',
                "kadoapi/src/stray.cpp": '#include "low.h"\n',
                "engine/log.h": '#include "mid.h"\n#include "low.h"\n',
            })
            result = run(root)
            self.assertEqual(result.returncode, 1)
            out = result.stdout
            self.assertIn("kadoapi/inc/low.h:2: includes kadoapi/inc/mid.h of layer "
                          "kado_runtime from layer kado_base", out)
            # A sibling layer is not below either.
            self.assertIn("engine/log.h:1: includes kadoapi/inc/mid.h of layer "
                          "kado_runtime from layer kado_server_base", out)
            self.assertIn("kadoapi/src/stray.cpp: unit kadoapi/stray has no layer", out)
            self.assertIn("check_layers: 3 problem(s)", out)

    def test_unused_link_is_reported_and_an_empty_layer_passes(self):
        table = TABLE + "layer kado_stack whole :\nlayer kado_top : kado_runtime kado_server_base\n"
        files = {
            "kadoapi/inc/low.h": "",
            "kadoapi/inc/mid.h": '#include "low.h"\n',
            "engine/log.h": '#include "low.h"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            # kado_stack has no units and names no layer; kado_top has no
            # units but names two.
            make_tree(root, dict(files, **{"cmake/layers.txt": table}))
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cmake/layers.txt:8: layer kado_top links kado_runtime but includes "
                          "none of its units", result.stdout)
            self.assertIn("cmake/layers.txt:8: layer kado_top links kado_server_base",
                          result.stdout)
            self.assertIn("check_layers: 2 problem(s)", result.stdout)
        with tempfile.TemporaryDirectory() as root:
            # Its units come: one includes the runtime layer only.
            make_tree(root, dict(files, **{"cmake/layers.txt": table + "engine/top kado_top\n",
                                           "engine/top.cpp": '#include "mid.h"\n'}))
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("links kado_runtime", result.stdout)
            self.assertIn("layer kado_top links kado_server_base but includes none of its units",
                          result.stdout)
            self.assertIn("check_layers: 1 problem(s)", result.stdout)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, dict(files, **{"cmake/layers.txt": TABLE + "layer kado_stack whole :\n"}))
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
