#!/usr/bin/env python3
"""The source-place check of tools/check_format on small trees: __FILE__ and
__LINE__ written in code are reported, and left alone in the headers of the
place macro and the error macros, in comments and texts, and in the tests."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check_format")
_loader = importlib.machinery.SourceFileLoader("check_format", CHECKER)
check = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_format", _loader))
_loader.exec_module(check)


def places(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        return sorted(check.check_hand_written_places(root))


class HandWrittenPlacesTest(unittest.TestCase):
    def test_places_written_in_code_are_reported(self):
        found = places({
            "kadolib/src/module.cpp": "\n".join([
                '#include "error_kado.h"',
                "void f(Kado::ErrorInfo& e) {",
                '    Kado::SetErrorSubG(e, "no frame", 13, __FILE__, __LINE__);',
                "    KADO_SET_ERROR(e, \"no frame\", Kado::errorStepFailedE);",
                "}",
            ]),
            "kadolib/inc/helper.h": "#define HERE_AGAIN __FILE__\n",
            "engine/log.cpp": "void g() { log_at(__LINE__); }\n",
            "bench/module.cpp": "int line() { return __LINE__; }\n",
            "tools/gen/gen.cpp": "char const* file() { return __FILE__; }\n",
        })
        self.assertEqual(found, [
            "bench/module.cpp:1",
            "engine/log.cpp:1",
            "kadolib/inc/helper.h:1",
            "kadolib/src/module.cpp:3",
            "tools/gen/gen.cpp:1",
        ])

    def test_macro_headers_comments_texts_and_tests_pass(self):
        found = places({
            "kadoapi/inc/types_kado.h": "#define KADO_HERE __FILE__, __LINE__\n",
            "kadoapi/inc/error_kado.h": "#define KADO_AT(f) f(__FILE__, __LINE__)\n",
            "kadolib/src/module.cpp": "\n".join([
                "// Records the caller's place (not __FILE__ and __LINE__ of this file).",
                "/* __LINE__ */",
                'char const* text = "__FILE__";',
            ]),
            "tests/kadolib/module_test.cpp": "void t() { e.set_error(\"x\", 1, __FILE__, __LINE__); }\n",
        })
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
