#!/usr/bin/env python3
"""The wire-layout check of tools/check_format on small trees: body offsets
and message types written as numbers are reported where code handles
messages, and left alone in the layout header, the catalogue, comments,
texts, values and the tables of wire bytes it allows."""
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
                      for p in check.check_wire_literals(root))


class WireLiteralsTest(unittest.TestCase):
    def test_numbers_where_messages_are_handled_are_reported(self):
        found = problems({
            "engine/builder.cpp": "\n".join([
                '#include "smmsg.h"',
                "void f(_SPCH_MSG* m, Outgoing& out) {",
                "    spch_set_body_int32(m, 104, rc);",
                "    out.text(44, vocab);",
                "    if (m->type == 59) return;",
                "    switch (m->type) {",
                "        case 94:",
                "            break;",
                "    }",
                "    int32_field(m, out, {{9, 68}, {SM_INIT_ENROLLMENT, 76}});",
                "    std::memcpy(reinterpret_cast<char*>(m) + 40, id, 63);",
                "    message_names[3] = name;",
                "}",
            ]),
            "tests/engine/reader_test.cpp": "\n".join([
                '#include "protocol_fixture.h"',
                "TEST(ReaderTest, Reads) {",
                "    MessagePtr m = Builder(175).i16(40, 2).done();",
                "    EXPECT_EQ(protocol_test::get32(m.get(), 80), 2);",
                "}",
            ]),
        })
        self.assertEqual(found, sorted([
            "engine/builder.cpp:3: body offset 104 by number",
            "engine/builder.cpp:4: body offset 44 by number",
            "engine/builder.cpp:5: message type 59 by number",
            "engine/builder.cpp:7: message type 94 by number",
            "engine/builder.cpp:10: body offset 68 by number",
            "engine/builder.cpp:10: message type 9 by number",
            "engine/builder.cpp:10: body offset 76 by number",
            "engine/builder.cpp:11: body offset 40 by number",
            "engine/builder.cpp:12: message type 3 by number",
            "tests/engine/reader_test.cpp:3: message type 175 by number",
            "tests/engine/reader_test.cpp:3: body offset 40 by number",
            "tests/engine/reader_test.cpp:4: body offset 80 by number",
        ]))

    def test_names_values_and_allowed_places_pass(self):
        found = problems({
            "engine/wire/smlayout.h": "struct SmEventSynchMsg { static_assert(RC == 104, \"\"); };\n",
            "engine/wire/spchacom.h": "enum SmMessageType { SM_INIT_RECOGNIZER_REPLY = 59 };\n",
            "engine/named.cpp": "\n".join([
                '#include "smlayout.h"',
                "// The return code at 104; \"at 104\" in a text.",
                "void f(_SPCH_MSG* m, Outgoing& out) {",
                "    spch_set_body_int32(m, SmEventSynchMsg::RC, rc);",
                '    log("value at %d", 104);',
                "    std::string bytes(40, ' ');",
                "    out.ints(SmRecognizedPhrase::END_TIMES, {20, 40});",
                "    if (m->type == SM_INIT_RECOGNIZER_REPLY) return;",
                "    switch (level) {",
                "        case 59:",
                "            break;",
                "    }",
                "}",
            ]),
            "tests/engine/protocol/reply_builders_test.cpp": '#include "reply_fixture.h"\n'
                                                    "void g() { field(message, 104); }\n",
            "tests/engine/protocol/smmsg_test.cpp": "\n".join([
                '#include "smmsg.h"',
                "Sample build_sample()",
                "{",
                "    spch_set_body_int32(m, 40, ref);",
                "}",
            ]),
            # Code that does not handle messages is not read.
            "kadolx/other.cpp": "void h(Message* m) { m->type = 3; set(m, 104); }\n",
        })
        self.assertEqual(found, [])


if __name__ == "__main__":
    unittest.main()
