"""Stores that several processes share: readers that all get in at once, and
an overwrite that never deletes a store another process holds, even where
the two miss each other at the folder's lock file (deleted, not writable,
failing to open, or taken for a store's name)."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kestrava import InvalidParameterError, Store

from conftest import LOCK_FILE, component, hourly

READERS = 6
ROUNDS = 20


def make_store(path, n=3):
    with Store.create(path, compression="none") as s:
        for i in range(n):
            s.add_time_series(i + 1, "Gen", component(), hourly(np.arange(48.0) + i, name=f"s{i}"))


def run_all(sources, timeout=300):
    """Starts every (source, argv) at once; each one's last line, parsed."""
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(src), *map(str, argv)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for src, argv in sources]
    out = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=timeout)
        assert p.returncode == 0, stderr
        out.append(json.loads(stdout.strip().splitlines()[-1]))
    return out


# One reader: ROUNDS calls of its kind on the store at argv[1], each reading
# every row back; the failures it met, by text.
READER = """
    import json, sys
    import numpy as np
    from kestrava import Store

    path, kind, me, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    failures = []
    for r in range(rounds):
        try:
            if kind == "copy":
                s = Store.open_copy(path, f"{path}.{me}.{r}.h5")
            else:
                s = Store.open(path, read_only=True, catalog=kind)
            with s:
                rows = s.list_metadata()
                got = {row["name"]: list(t.data)
                       for row, t in zip(rows, s.read_by_ids([row["id"] for row in rows]))}
            want = {f"s{i}": list(np.arange(48.0) + i) for i in range(3)}
            if got != want:
                failures.append(f"round {r}: read {sorted(got)}")
        except Exception as e:
            failures.append(f"round {r}: {type(e).__name__}: {e}")
    print(json.dumps(failures))
"""


@pytest.mark.parametrize("kinds", [["attached"], ["memory"], ["copy"],
                                   ["attached", "memory", "copy"]],
                         ids=["read-only", "read-only, catalog in memory", "copies",
                              "all three at once"])
def test_readers_that_share_a_store_all_get_in(tmp_path, kinds):
    path = tmp_path / "shared.h5"
    make_store(path)
    failures = run_all([(READER, [path, kinds[i % len(kinds)], i, ROUNDS])
                        for i in range(READERS)])
    assert failures == [[]] * READERS
