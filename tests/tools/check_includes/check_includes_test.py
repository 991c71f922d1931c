#!/usr/bin/env python3
"""tools/check_includes.py on small fixture trees: each case writes one file
into a src/ folder that also holds a header of every layer it may name."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "..", "tools", "check_includes.py")

HEADERS = ["base/error.h", "log/log.h", "utils/port.h", "rpc/server/plugin.h",
           "rpc/client/discovery.h", "registry/store/registry_store.h",
           "servers/monitor/monitor.h"]

# (name, file written, its text, exit status, texts the report must hold)
CASES = [
    ("own folder and lower layers", "registry/store/x.cpp",
     '#include "registry/store/registry_store.h"\n#include "rpc/client/discovery.h"\n'
     '#include "base/error.h"\n#include <string>\n#include "fmt/format.h"\n', 0, []),
    ("upward", "rpc/client/x.cpp", '#include <string>\n#include "registry/store/registry_store.h"\n',
     1, ["src/rpc/client/x.cpp:2", '"registry/store/registry_store.h"', "upward include"]),
    ("upward from base", "base/x.h", '#include "servers/monitor/monitor.h"\n',
     1, ["src/base/x.h:1", "upward include", "base is below servers/monitor"]),
    ("sideways", "log/x.cpp", '#include "utils/port.h"\n',
     1, ["src/log/x.cpp:1", '"utils/port.h"', "sideways include"]),
    ("sideways in rpc", "rpc/client/x.cpp", '#include "rpc/server/plugin.h"\n',
     1, ["sideways include: rpc/client and rpc/server"]),
    ("dot-dot", "rpc/server/x.cpp", '#include "../client/discovery.h"\n',
     1, ["src/rpc/server/x.cpp:1", '"../client/discovery.h"', '"../"']),
    ("folder without a layer", "newlayer/x.cpp", '#include "base/error.h"\n',
     1, ["newlayer", "has no layer"]),
]


def run(tree):
    return subprocess.run([sys.executable, SCRIPT, tree], capture_output=True, text=True)


class CheckIncludes(unittest.TestCase):
    def test_cases(self):
        for name, path, text, status, needles in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                for header in HEADERS:
                    os.makedirs(os.path.join(tmp, os.path.dirname(header)), exist_ok=True)
                    open(os.path.join(tmp, header), "w").close()
                os.makedirs(os.path.join(tmp, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(tmp, path), "w") as f:
                    f.write(text)
                r = run(tmp)
                self.assertEqual(r.returncode, status, r.stderr)
                for needle in needles:
                    self.assertIn(needle, r.stderr)

    def test_every_offence_is_reported(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.makedirs(os.path.join(tmp, "base"))
            os.makedirs(os.path.join(tmp, "log"))
            open(os.path.join(tmp, "log", "log.h"), "w").close()
            with open(os.path.join(tmp, "base", "a.h"), "w") as f:
                f.write('#include "log/log.h"\n')
            with open(os.path.join(tmp, "base", "b.h"), "w") as f:
                f.write('#include "log/log.h"\n')
            r = run(tmp)
            self.assertEqual(r.returncode, 1)
            self.assertIn("src/base/a.h:1", r.stderr)
            self.assertIn("src/base/b.h:1", r.stderr)

    def test_this_tree_keeps_the_rule(self):
        r = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
