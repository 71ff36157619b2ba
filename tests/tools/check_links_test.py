#!/usr/bin/env python3
"""The link checker on small layer libraries compiled here: symbols resolved
in the layer, below it or outside every layer pass; a planted upward call
and a call into a layer beside it are reported with both layers; a symbol
declared by a seam's unit and defined above passes, and one the seam's
units do not declare is reported.

    check_links_test.py CXX AR NM"""
import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

from checker_tree import TOOLS, make_tree, run_checker

TABLE = """layer kado_base :
layer kado_runtime : kado_base
layer kado_side : kado_base
seam kado_runtime kado_base kadoapi/hook
kadoapi/low kado_base
kadoapi/hook kado_base
kadoapi/mid kado_runtime
kadoapi/side kado_side
"""

FILES = {
    "cmake/layers.txt": TABLE,
    "kadoapi/inc/low.h": "int low();\n",
    # The interface the base declares for the runtime to define.
    "kadoapi/inc/hook.h": "// not_declared is named only in a comment.\n"
                          "struct Hook {\n    static int call();\n};\nint hooked();\n",
    "kadoapi/src/low.cpp": '#include <cstdio>\n#include "low.h"\n'
                           'int low() { return std::puts("low"); }\n',
    "kadoapi/inc/mid.h": "int mid();\n",
    "kadoapi/src/mid.cpp": '#include "mid.h"\n#include "low.h"\n#include "hook.h"\n'
                           "int mid() { return low() + 1; }\n"
                           "int Hook::call() { return 2; }\nint hooked() { return 3; }\n"
                           "int not_declared() { return 4; }\n",
    "kadoapi/inc/side.h": "int side();\n",
    "kadoapi/src/side.cpp": '#include "side.h"\n#include "low.h"\n'
                            "int side() { return low(); }\n",
}

CXX, AR, NM = (sys.argv[1:4] + [None] * 3)[:3]


def load_checker():
    path = os.path.join(TOOLS, "check_links")
    loader = importlib.machinery.SourceFileLoader("check_links", path)
    loaded = importlib.util.spec_from_loader("check_links", loader)
    module = importlib.util.module_from_spec(loaded)
    loader.exec_module(module)
    return module


LAYERS = {"kado_base": ["low"], "kado_runtime": ["mid"], "kado_side": ["side"]}


def compile_unit(root, source, obj):
    subprocess.run([CXX, "-c", "-O0", "-I", os.path.join(root, "kadoapi", "inc"), source, "-o",
                    obj], check=True)


@unittest.skipUnless(CXX and AR and NM, "needs a compiler, ar and nm")
class CheckLinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.TemporaryDirectory()
        make_tree(cls.tree.name, FILES)
        for units in LAYERS.values():
            for unit in units:
                compile_unit(cls.tree.name, os.path.join(cls.tree.name, "kadoapi", "src",
                                                         unit + ".cpp"),
                             os.path.join(cls.tree.name, unit + ".o"))

    @classmethod
    def tearDownClass(cls):
        cls.tree.cleanup()

    def check(self, layer=None, planted=""):
        """The checker over the layers' libraries, `planted` compiled into
        `layer`'s."""
        root = self.tree.name
        with tempfile.TemporaryDirectory() as out:
            archives = []
            for name, units in LAYERS.items():
                objects = [os.path.join(root, unit + ".o") for unit in units]
                if name == layer:
                    source = os.path.join(out, "planted.cpp")
                    with open(source, "w") as f:
                        f.write(planted)
                    objects.append(os.path.join(out, "planted.o"))
                    compile_unit(root, source, objects[-1])
                archive = os.path.join(out, "lib%s.a" % name)
                subprocess.run([AR, "qc", archive] + objects, check=True)
                archives.append("%s=%s" % (name, archive))
            return run_checker("check_links", root, "--nm", NM, *archives)

    def test_symbols_below_or_outside_every_layer_pass(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("0 symbol(s) declared low and defined high", result.stdout)

    def test_each_call_out_of_order_is_reported(self):
        cases = [
            ("planted upward call", "kado_base", "int mid();\nint up() { return mid(); }\n",
             "kado_base uses mid(), which only kado_runtime defines"),
            ("call into the layer beside", "kado_runtime",
             "int side();\nint across() { return side(); }\n",
             "kado_runtime uses side(), which only kado_side defines"),
            ("a name the seam's units do not declare", "kado_base",
             "int not_declared();\nint up() { return not_declared(); }\n",
             "kado_base uses not_declared(), which only kado_runtime defines"),
        ]
        for name, layer, planted, expected in cases:
            result = self.check(layer, planted)
            self.assertEqual(result.returncode, 1, name + "\n" + result.stdout)
            self.assertIn(expected, result.stdout, name)
            self.assertIn("check_links: 1 problem(s)", result.stdout, name)

    def test_names_a_seam_declares_may_be_defined_above(self):
        result = self.check("kado_base", "#include \"hook.h\"\n"
                            "int through() { return hooked() + Hook::call(); }\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("2 symbol(s) declared low and defined high, through seams", result.stdout)


class FirstNameTest(unittest.TestCase):
    def test_the_name_a_symbol_stands_for(self):
        first_name = load_checker().first_name
        for symbol, name in [
            ("client_gone(int)", "client_gone"),
            ("KadoLxEngineWrapper::load_pcm(void const*, int, int)", "KadoLxEngineWrapper"),
            ("kadolxServer", "kadolxServer"),
            ("vtable for KadoLxServer", "KadoLxServer"),
            ("typeinfo name for Kado::Scheduler", "Kado"),
            ("void Kado::sort<int>(int*, int)", "Kado"),
            ("std::vector<int, std::allocator<int> >::~vector()", "std"),
            ("Holder<A::B>::get() const", "Holder"),
        ]:
            self.assertEqual(first_name(symbol), name, symbol)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
