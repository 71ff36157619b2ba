#!/usr/bin/env python3
"""Writes one protocol request message from a JSON description.

The request bodies are laid out from the catalogue of request types below
(field offsets from the start of the message, the body from byte 40 to 116,
the data area after it), independently of the C++ writers.  All integers
are little-endian.  Strings are NUL-terminated and written where the data
area's fill counter stands; tables and arrays start at a multiple of 4.

Usage: spch_msg_encode.py SPEC.json OUT

SPEC may also be a list of descriptions: OUT then holds the messages one
after another (each message's length field says where the next begins).

SPEC: {"type": name or number, "appid": int, "handle": int, "rc": int,
       "synch": int, "language": text, "fields": {field: value, ...}}

Field values: int fields take numbers, string fields texts, string arrays
lists of texts, int16 arrays lists of numbers, byte arrays texts (their
bytes), vocabulary-word arrays lists of [flags, attribute, spelling].
The "data" field of SM_DEFINE_VOCABULARY is a text (a file name, or the
bytes) or a list of vocabulary words.  Missing fields stay 0.
"""

import json
import struct
import sys

DATA_START = 116

# type number: (name, [(offset, kind, field), ...])
REQUESTS = {
    2: ("SM_CLIENT", [(40, "int32", "services"), (44, "int32", "socket"), (48, "string", "host"),
                      (52, "string", "app"), (56, "string", "api"), (60, "string", "spch_run")]),
    3: ("SM_SET", [(40, "int16", "item"), (44, "int32", "value")]),
    4: ("SM_QUERY", [(40, "int16", "item")]),
    9: ("SM_INIT_RECOGNIZER", [(40, "string", "user_id"), (44, "string", "default_userid"),
                               (48, "string", "enrollid"), (52, "string", "task"),
                               (56, "string", "audio_source"), (60, "string", "password"),
                               (64, "string", "language"), (68, "int32", "connection_id"),
                               (72, "int32", "win_sys_enable"), (76, "int32", "navigator_flag"),
                               (80, "int32", "override_lock"), (84, "int32", "result_mode"),
                               (88, "int32", "log_level")]),
    10: ("SM_DEFINE_VOCABULARY", [(40, "string", "vocab"), (44, "data", "data"),
                                  (48, "int32", "nwords"), (52, "int32", "opts"),
                                  (56, "string", "aid"), (60, "string", "pool")]),
    11: ("SM_MIC_ON", []),
    12: ("SM_MIC_OFF", []),
    13: ("SM_RECOGNIZE_NEXT_WORD", []),
    18: ("SM_NEW_CONTEXT", [(40, "string", "vocab"), (44, "int32", "left"),
                            (48, "int32", "exclude"), (52, "int32", "right"),
                            (56, "strings", "context")]),
    19: ("SM_EVENT_NOTIFY", [(40, "int32", "event_id"), (44, "uint32", "time"),
                             (48, "int32", "flags")]),
    28: ("SM_DEFINE_VOCAB", [(40, "string", "vocab"), (44, "int16", "words"),
                             (48, "vocwords", "records")]),
    32: ("SM_ENABLE_VOCAB", [(40, "string", "vocab")]),
    33: ("SM_DISABLE_VOCAB", [(40, "string", "vocab")]),
    34: ("SM_UNDEFINE_VOCAB", [(40, "string", "vocab")]),
    35: ("SM_QUERY_VOCABS", []),
    36: ("SM_QUERY_ENABLED_VOCABS", []),
    41: ("SM_TERMINATE_RECOGNIZER", [(40, "int32", "options")]),
    42: ("SM_INIT_ENROLLMENT", [(40, "string", "user_id"), (44, "string", "default_userid"),
                               (48, "string", "enrollid"), (52, "string", "scriptname"),
                               (56, "string", "description"), (60, "string", "directory"),
                               (64, "string", "audio_source"), (68, "string", "password"),
                               (72, "string", "language"), (76, "int32", "connection_id"),
                               (80, "int32", "win_sys_enable"), (84, "int32", "navigator_flag"),
                               (88, "int32", "log_level")]),
    43: ("SM_TERMINATE_ENROLLMENT", [(40, "int32", "options")]),
    44: ("SM_INIT_DATABASE", [(40, "string", "user_id"), (44, "string", "default_userid"),
                             (48, "int32", "connection_id"), (52, "int32", "win_sys_enable"),
                             (56, "int32", "navigator_flag"), (60, "int32", "log_level")]),
    45: ("SM_TERMINATE_DATABASE", [(40, "int32", "options")]),
    126: ("SM_CLIENT_DETACH", []),
    133: ("SM_SET_UTTERANCE_NUMBER", [(40, "int32", "uttno")]),
    143: ("SM_DEFINE_GRAMMAR", [(40, "string", "vocab"), (44, "string", "grammar"),
                                (48, "int32", "options")]),
    144: ("SM_SET_DIRECTORY", [(40, "int16", "file_class"), (44, "string", "directory")]),
    145: ("SM_SET_VOCABS", [(40, "int16", "words"), (44, "strings", "names"),
                           (48, "shorts", "percentages")]),
    146: ("SM_BIND_VOCAB", [(40, "int32", "flags"), (44, "string", "vocab"),
                           (48, "string", "entity"), (52, "string", "slm")]),
    153: ("SM_SET_VOCAB_PARAMS", [(40, "int32", "flags"), (44, "string", "vocab"),
                                 (48, "string", "params")]),
    155: ("SM_LOAD_LANGUAGE", [(40, "string", "user_id"), (44, "string", "enrollid"),
                              (48, "string", "task"), (52, "string", "language")]),
    178: ("SM_SET_BINARY", [(40, "int16", "item"), (42, "int16", "length"),
                            (44, "bytes", "value")]),
    180: ("SM_QUERY_BINARY", [(40, "int16", "item")]),
}

NUMBERS = {name: number for number, (name, _) in REQUESTS.items()}


class Encoder:
    def __init__(self):
        self.body = bytearray(DATA_START)
        self.data = bytearray()

    def here(self):
        return DATA_START + len(self.data)

    def align(self):
        while len(self.data) % 4:
            self.data.append(0)

    def string(self, text):
        at = self.here()
        self.data += text.encode("latin-1") + b"\0"
        return at

    def strings(self, texts):
        self.align()
        table = self.here()
        self.data += bytes(4 * len(texts))
        for i, text in enumerate(texts):
            struct.pack_into("<i", self.data, table - DATA_START + 4 * i, self.string(text))
        return table

    def shorts(self, values):
        self.align()
        at = self.here()
        for value in values:
            self.data += struct.pack("<h", value)
        return at

    def raw(self, blob):
        self.align()
        at = self.here()
        self.data += blob
        return at

    def vocwords(self, words):
        self.align()
        array = self.here()
        self.data += bytes(12 * len(words))
        for i, (flags, attribute, spelling) in enumerate(words):
            ref = self.string(spelling)
            struct.pack_into("<ihhi", self.data, array - DATA_START + 12 * i, flags, attribute, 0,
                             ref)
        return array

    def field(self, offset, kind, value):
        if kind == "int32":
            struct.pack_into("<i", self.body, offset, value)
        elif kind == "uint32":
            struct.pack_into("<I", self.body, offset, value)
        elif kind == "int16":
            struct.pack_into("<h", self.body, offset, value)
        else:
            if kind == "string":
                ref = self.string(value)
            elif kind == "strings":
                ref = self.strings(value)
            elif kind == "shorts":
                ref = self.shorts(value)
            elif kind == "bytes":
                ref = self.raw(value.encode("latin-1"))
            elif kind == "vocwords":
                ref = self.vocwords(value)
            elif kind == "data":
                if isinstance(value, list):
                    ref = self.vocwords(value)
                else:
                    ref = self.string(value)
            else:
                raise ValueError("unknown kind " + kind)
            struct.pack_into("<i", self.body, offset, ref)


def encode(request):
    kind = request["type"]
    number = NUMBERS[kind] if isinstance(kind, str) else int(kind)
    _, layout = REQUESTS[number]
    fields = request.get("fields", {})
    known = {name for _, _, name in layout}
    for name in fields:
        if name not in known:
            raise ValueError("type %d has no field %s" % (number, name))
    enc = Encoder()
    for offset, field_kind, name in layout:
        if name in fields:
            enc.field(offset, field_kind, fields[name])
    length = DATA_START + len(enc.data)
    language = request.get("language", "").encode("latin-1")[:7]
    struct.pack_into("<4si", enc.body, 0, b"Lx80", length)
    struct.pack_into("<i8siiihhi", enc.body, 8, number, language, request.get("appid", 0),
                     request.get("handle", 0), 0, request.get("rc", 0), request.get("synch", 0), 0)
    return bytes(enc.body) + bytes(enc.data)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: spch_msg_encode.py SPEC.json OUT\n")
        return 2
    with open(argv[1]) as source:
        request = json.load(source)
    specs = request if isinstance(request, list) else [request]
    with open(argv[2], "wb") as out:
        for one in specs:
            out.write(encode(one))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
