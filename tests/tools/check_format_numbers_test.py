#!/usr/bin/env python3
"""The server-number check of tools/check_format on small trees: return codes
and audio packet fields written as numbers are reported in engine/ and
bridge/, and left alone where they are named, where the number is a plain
0, 1 or -1, in comments and texts, outside the server's folders, and in the
functions the allowance list names."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "check_format")
_loader = importlib.machinery.SourceFileLoader("check_format", CHECKER)
check = importlib.util.module_from_spec(importlib.util.spec_from_loader("check_format", _loader))
_loader.exec_module(check)


def problems(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as out:
                out.write(text)
        return sorted(p.split(": ")[0] + ": " + p.split(": ")[1]
                      for p in check.check_server_numbers(root))


class ServerNumbersTest(unittest.TestCase):
    def test_numbers_are_reported(self):
        found = problems({
            "engine/audio/pap_direct.cpp": "\n".join([
                '#include "pap_direct.h"',
                "int Controller::Start_Recording() {",
                "    if (s_.pcm_state == PCM_RECORDING) return 4;",
                "    if (!s_.pcm_buffer) return -12;",
                "    return 0x10;",
                "}",
                "void Controller::walk(const char* head) {",
                "    int samples = read16(head + 4);",
                "    put16(out + 22, count, high_first);",
                "    std::memcpy(&bytes, head + 24, sizeof(int16_t));",
                "}",
            ]),
            "bridge/kadolx_results.cpp": "int status() { return 54; }\n",
        })
        self.assertEqual(found, sorted([
            "engine/audio/pap_direct.cpp:3: return code 4 by number",
            "engine/audio/pap_direct.cpp:4: return code -12 by number",
            "engine/audio/pap_direct.cpp:5: return code 0x10 by number",
            "engine/audio/pap_direct.cpp:8: packet offset 4 by number",
            "engine/audio/pap_direct.cpp:9: packet offset 22 by number",
            "engine/audio/pap_direct.cpp:10: packet offset 24 by number",
            "bridge/kadolx_results.cpp:1: return code 54 by number",
        ]))

    def test_names_plain_numbers_and_other_places_pass(self):
        found = problems({
            "engine/audio/pap_direct.cpp": "\n".join([
                '#include "pap_direct.h"',
                "// return 14; when the read overflows, at head + 22",
                "int Controller::Service_Recording(const char* head) {",
                "    if (!head) return -1;",
                "    if (done) return 1;",
                '    log("return 14; %d", 0);',
                "    int samples = read16(head + AUDIO_PACKET_SAMPLES);",
                "    put16(out + RawPcmHeader::COUNT, count);",
                "    std::memcpy(s_.raw_header + 8, big, 4);",
                "    int later = read16(head + 40);",
                "    return SM_RC_BAD_AUDIO_PROTOCOL;",
                "}",
                "int Controller::Done() { return 0; }",
            ]),
            # A file that handles no packets may read 16-bit words by number.
            "engine/base/spelling.cpp": "int v(const char* b) { return read16(b + 4); }\n",
            # Outside engine/ and bridge/ nothing is read.
            "kadolib/src/module.cpp": "int f() { return 42; }\n",
            "tests/engine/audio/pap_direct_test.cpp":
                '#include "pap_direct.h"\nint g(char* h) { put16(h + 4, 1); return 14; }\n',
        })
        self.assertEqual(found, [])

    def test_the_allowance_names_a_file_and_a_function(self):
        files = {
            "engine/shared/rates.cpp": "\n".join([
                "int defaultRate()",
                "{",
                "    return 8000;",
                "}",
                "int otherRate()",
                "{",
                "    return 8000;",
                "}",
            ]),
        }
        saved = check.RETURN_ALLOWED
        check.RETURN_ALLOWED = (("engine/shared/rates.cpp", "defaultRate"),)
        try:
            found = problems(files)
        finally:
            check.RETURN_ALLOWED = saved
        self.assertEqual(found, ["engine/shared/rates.cpp:7: return code 8000 by number"])


if __name__ == "__main__":
    unittest.main()
