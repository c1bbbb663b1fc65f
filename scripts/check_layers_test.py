#!/usr/bin/env python3
"""Tests of check_layers.py on small source trees of its own making."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / "check_layers.py"

RULES = """\
low:
low/sub:  low
mid/a:    low low/sub
mid/b:    low mid/a/shared.h
top:      low mid/a mid/b
tests:    helpers
tests top: extra
extra:    low
helpers:  low mid/a mid/b top
include-dirs low:     . low
include-dirs mid:     . low
include-dirs top:     . low
include-dirs helpers: . low
include-dirs extra:   . low
"""


class CheckLayers(unittest.TestCase):
    def run_on(self, files):
        """Runs the checker on a tree of `files` ({path: text}) under RULES."""
        with tempfile.TemporaryDirectory() as tmp:
            src = Path(tmp) / "src"
            for name, text in {"layers.txt": RULES, **files}.items():
                path = src / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            done = subprocess.run([sys.executable, str(CHECKER), "--src", str(src)],
                                  capture_output=True, text=True)
            return done.returncode, done.stdout.replace(str(src) + "/", "")

    def test_includes_that_run_down_pass(self):
        code, out = self.run_on({
            "low/base.h": "",
            "low/b.h": "",
            "low/sub/deep.h": '#include "base.h"\n',
            "mid/a/a.h": '#include "base.h"\n#include "low/sub/deep.h"\n#include "mid/a/other.h"\n',
            "mid/a/other.h": "",
            "mid/a/shared.h": "",
            "mid/b/b.cc": '#include <vector>\n#include "base.h"\n#include "mid/a/shared.h"\n',
            "top/top.cc": '#include "mid/a/a.h"\n#include "mid/b/b.cc"\n',
            "mid/a/a_test.cc": '#include "mid/a/a.h"\n#include "helpers/fixture.h"\n',
            "helpers/fixture.h": '#include "top/top.cc"\n',
            "top/top_test.cc": '#include <extra/extra.h>\n#include <gone.h>\n',
            "extra/extra.h": "",
        })
        self.assertEqual((code, out), (0, "every include runs down the layers\n"))

    def test_each_include_that_breaks_a_rule_names_its_file_and_line(self):
        cases = [
            # (files, the report line expected)
            ({"low/base.h": "\n\n#include \"mid/a/a.h\"\n", "mid/a/a.h": ""},
             "low/base.h:3: low/ may not include mid/a/a.h"),
            ({"mid/a/a.h": '#include "mid/b/b.h"\n', "mid/b/b.h": ""},
             "mid/a/a.h:1: mid/a/ may not include mid/b/b.h"),
            # A single granted header does not open its folder.
            ({"mid/b/b.cc": '#include "mid/a/shared.h"\n#include "mid/a/a.h"\n',
              "mid/a/shared.h": "", "mid/a/a.h": ""},
             "mid/b/b.cc:2: mid/b/ may not include mid/a/a.h"),
            ({"mid/b/b.cc": '#include "helpers/fixture.h"\n', "helpers/fixture.h": ""},
             "mid/b/b.cc:1: mid/b/ may not include helpers/fixture.h"),
            # An angle-bracket include of a project header is held to the same rules.
            ({"low/base.h": "#include <mid/a/a.h>\n", "mid/a/a.h": ""},
             "low/base.h:1: low/ may not include mid/a/a.h"),
            # A grant to the tests of one folder is no grant to its other files
            # nor to the tests of another folder.
            ({"top/top.cc": '#include "extra/extra.h"\n', "extra/extra.h": ""},
             "top/top.cc:1: top/ may not include extra/extra.h"),
            ({"mid/a/a_test.cc": '#include "extra/extra.h"\n', "extra/extra.h": ""},
             "mid/a/a_test.cc:1: mid/a/ may not include extra/extra.h"),
            ({"top/top.cc": '  #  include "gone.h"\n'},
             'top/top.cc:1: "gone.h" names no file under'),
            ({"elsewhere/x.cc": ""}, "elsewhere: no rules for this folder"),
            # low/ is searched after src/ itself, so src/sub/deep.h would hide
            # low/sub/deep.h from whoever writes "sub/deep.h".
            ({"low/sub/deep.h": "", "sub/deep.h": ""},
             'low/sub/deep.h: "sub/deep.h" is also'),
        ]
        for files, want in cases:
            code, out = self.run_on(files)
            self.assertEqual(code, 1, out)
            self.assertIn(want, out)


if __name__ == "__main__":
    unittest.main()
