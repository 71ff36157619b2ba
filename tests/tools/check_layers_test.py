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


ROOMS_TABLE = TABLE.replace("engine/log kado_server_base\n", "") + """layer kado_server : kado_server_base
room engine/base kado_server_base
room engine/core kado_server
engine/base/log kado_server_base
engine/core/handler kado_server
"""

ROOMS_README = """| room | layer | units |
| --- | --- | --- |
| `engine/base/` | `kado_server_base` | `log` (the engine log, `Logger`) |
| `engine/core/` | `kado_server` | `handler` |
"""


class RoomsTest(unittest.TestCase):
    """A room holds the units of its one layer; nothing lies beside the rooms;
    the map of the rooms (docs/rooms.md) names each room's layer and exactly
    its units."""

    FILES = {
        "kadoapi/inc/low.h": "",
        "kadoapi/inc/mid.h": '#include "low.h"\n',
        "engine/base/log.h": '#include "low.h"\n',
        "engine/core/handler.cpp": '#include "log.h"\n',
    }

    def check(self, table=ROOMS_TABLE, readme=ROOMS_README, extra=None):
        files = dict(self.FILES, **{"cmake/layers.txt": table, "docs/rooms.md": readme})
        files.update(extra or {})
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return run(root)

    def test_rooms_that_agree_pass(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_disagreement_is_reported(self):
        cases = [
            # A unit of another layer planted in a room.
            ("misplaced unit",
             dict(table=ROOMS_TABLE + "engine/core/stray kado_server_base\n",
                  extra={"engine/core/stray.h": ""},
                  readme=ROOMS_README.replace("`handler` |", "`handler`, `stray` |")),
             "engine/core/stray.h: unit engine/core/stray is of layer kado_server_base, but its "
             "room engine/core/ is of layer kado_server"),
            ("file beside the rooms",
             dict(table=ROOMS_TABLE + "engine/loose kado_server\n",
                  extra={"engine/loose.cpp": ""}),
             "engine/loose.cpp: a source file directly under engine/"),
            ("folder that is no room",
             dict(table=ROOMS_TABLE + "engine/attic/old kado_server\n",
                  extra={"engine/attic/old.h": ""}),
             "engine/attic/: a folder under engine/ that cmake/layers.txt declares no room"),
            ("declared room that is missing",
             dict(table=ROOMS_TABLE + "room engine/audio kado_server\n",
                  readme=ROOMS_README + "| `engine/audio/` | `kado_server` | |\n"),
             "room engine/audio/ does not exist"),
            ("map without the room",
             dict(readme=ROOMS_README.replace("| `engine/core/` | `kado_server` | `handler` |\n", "")),
             "docs/rooms.md: the map of the rooms has no row for engine/core/"),
            ("map with another layer",
             dict(readme=ROOMS_README.replace("`engine/core/` | `kado_server`",
                                              "`engine/core/` | `kado_server_base`")),
             "docs/rooms.md:4: engine/core/ is of layer kado_server, not kado_server_base"),
            ("map missing a unit",
             dict(readme=ROOMS_README.replace("`log` (the engine log, `Logger`)", "the log")),
             "docs/rooms.md:3: the row of engine/base/ does not name its unit log"),
            ("map naming a unit that is not there (a name in parentheses is a note)",
             dict(readme=ROOMS_README.replace("`handler` |", "`handler`, `gone` (to come) |")),
             "docs/rooms.md:4: the row of engine/core/ names gone, which is no unit of it"),
        ]
        for name, kwargs, expected in cases:
            result = self.check(**kwargs)
            self.assertEqual(result.returncode, 1, name + "\n" + result.stdout)
            self.assertIn(expected, result.stdout, name)
            self.assertNotIn("Logger", result.stdout, name)


class RoomOrderTest(unittest.TestCase):
    """The rooms of one layer stand in the order of their lines: a room
    includes only rooms listed before it."""

    TABLE = ROOMS_TABLE.replace("room engine/core kado_server\n",
                                "room engine/records kado_server\nroom engine/core kado_server\n")
    TABLE += "engine/records/userid kado_server\nengine/core/wsi_dispatch kado_server\n"
    MAP = ROOMS_README.replace(
        "| `engine/core/` | `kado_server` | `handler` |",
        "| `engine/records/` | `kado_server` | `userid` |\n"
        "| `engine/core/` | `kado_server` | `handler`, `wsi_dispatch` |")

    def check(self, userid, dispatcher):
        files = dict(RoomsTest.FILES, **{
            "cmake/layers.txt": self.TABLE,
            "docs/rooms.md": self.MAP,
            "engine/records/userid.h": "",
            "engine/records/userid.cpp": userid,
            "engine/core/wsi_dispatch.h": "",
            "engine/core/wsi_dispatch.cpp": dispatcher,
        })
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return run(root)

    def test_a_room_includes_the_rooms_listed_before_it(self):
        result = self.check('#include "userid.h"\n#include "log.h"\n',
                            '#include "userid.h"\n#include "handler.h"\n')
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_an_include_of_a_room_listed_after_is_reported(self):
        # The dispatcher planted in the user records.
        result = self.check('#include "userid.h"\n#include "wsi_dispatch.h"\n',
                            '#include "userid.h"\n')
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("engine/records/userid.cpp:2: includes engine/core/wsi_dispatch.h of room "
                      "engine/core/, which stands after room engine/records/ among the rooms of "
                      "layer kado_server (cmake/layers.txt:", result.stdout)
        self.assertIn("check_layers: 1 problem(s)", result.stdout)


class SeamTest(unittest.TestCase):
    """A seam narrows what a layer includes of a lower one to the units named."""

    def test_an_include_outside_the_seam_is_reported(self):
        table = ROOMS_TABLE + """layer kado_bridge : kado_server
seam kado_bridge kado_server engine/core/handler
bridge/glue kado_bridge
"""
        for include, problems in (('"handler.h"', 0), ('"records.h"', 1)):
            files = dict(RoomsTest.FILES, **{
                "cmake/layers.txt": table + "engine/core/records kado_server\n",
                "docs/rooms.md": ROOMS_README.replace("`handler` |", "`handler`, `records` |"),
                "engine/core/handler.h": "",
                "engine/core/records.h": "",
                "bridge/glue.cpp": "#include %s\n" % include,
            })
            with tempfile.TemporaryDirectory() as root:
                make_tree(root, files)
                result = run(root)
            if problems:
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("bridge/glue.cpp:1: includes engine/core/records.h of layer "
                              "kado_server, which is outside the seam of layer kado_bridge "
                              "(cmake/layers.txt:", result.stdout)
            else:
                self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
