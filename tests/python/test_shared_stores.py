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


# A holder: opens the store at argv[1] as argv[2] says ("writer", "read-only"
# or "read-only, catalog in memory"), adds a series (or reads), says
# "ready", waits for a line, then adds another (or reads again) and closes
# the store, printing what its calls answered.
HOLDER = """
    import sys
    import numpy as np
    from kestrava import OwnerCategory, SingleTimeSeries, Store
    import datetime as dt

    path, how = sys.argv[1], sys.argv[2]
    read_only = how != "writer"
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    s = Store.open(path, read_only=read_only,
                   catalog="memory" if how.endswith("in memory") else "attached")
    def use(name):
        if read_only:
            return len(s.read_by_ids([r["id"] for r in s.list_metadata()]))
        return s.add_time_series(9, "Gen", OwnerCategory.Component,
                                 SingleTimeSeries(start, "PT1H", np.arange(24.0), name))
    use("held0")
    print("ready", flush=True)
    sys.stdin.readline()
    use("held1")
    s.close()
    print("ok", flush=True)
"""

HOLDERS = ["writer", "read-only", "read-only, catalog in memory"]

# HDF5's own switch for its file locks, common on clusters and network file
# systems: kestrava's stores are locked all the same.
NO_HDF5_LOCKING = {"HDF5_USE_FILE_LOCKING": "FALSE"}


def start_holder(path, how, env=None):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(HOLDER), str(path), how],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env={**os.environ, **(env or {})})
    assert holder.stdout.readline().strip() == "ready", holder.stderr.read()
    return holder


def finish(holder):
    out, err = holder.communicate("go\n", timeout=120)
    assert holder.returncode == 0, err
    assert out.split() == ["ok"]


def run_child(source, *argv, env=None):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(source), *map(str, argv)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def rows(path):
    with Store.open(path, read_only=True) as s:
        return sorted(r["name"] for r in s.list_metadata())


def rows_after(how):
    return sorted(["s0", "s1", "s2"] + (["held0", "held1"] if how == "writer" else []))


OVERWRITE = """
    import sys
    from kestrava import IoError, Store
    try:
        Store.create(sys.argv[1], overwrite=True).close()
        print("created")
    except IoError as e:
        print(e)
"""


@pytest.mark.parametrize("env", [None, NO_HDF5_LOCKING], ids=["", "HDF5_USE_FILE_LOCKING=FALSE"])
@pytest.mark.parametrize("how", HOLDERS)
def test_an_overwrite_never_deletes_a_store_held_where_the_lock_file_was_deleted(tmp_path, how,
                                                                                env):
    path = tmp_path / "shared.h5"
    make_store(path)
    holder = start_holder(path, how, env)
    try:
        # Someone tidies the folder while the store is open.
        (tmp_path / LOCK_FILE).unlink()
        out = run_child(OVERWRITE, path)
        assert out.startswith(f"the store at {path} is in use by another process, "
                              f"which has its array file {path} open"), out
        finish(holder)
    finally:
        holder.kill()
    assert rows(path) == rows_after(how)


OPEN_FOR_WRITING = """
    import sys
    from kestrava import IoError, Store
    try:
        Store.open(sys.argv[1]).close()
        print("opened")
    except IoError as e:
        print(e)
"""


@pytest.mark.parametrize("holder_env", [None, NO_HDF5_LOCKING],
                         ids=["reader", "reader with HDF5_USE_FILE_LOCKING=FALSE"])
def test_a_writer_without_hdf5_locking_is_refused_a_store_a_reader_holds(tmp_path, holder_env):
    path = tmp_path / "shared.h5"
    make_store(path)
    holder = start_holder(path, "read-only", holder_env)
    try:
        (tmp_path / LOCK_FILE).unlink()
        out = run_child(OPEN_FOR_WRITING, path, env=NO_HDF5_LOCKING)
        assert out.startswith(f"the store's array file {path} is in use by another process, "
                              "which holds it locked; close the store there first"), out
        finish(holder)
    finally:
        holder.kill()
    assert rows(path) == rows_after("read-only")


def test_no_store_is_made_at_its_folders_lock_file(tmp_path):
    path = tmp_path / "shared.h5"
    make_store(path)
    (tmp_path / "latest.h5").symlink_to(LOCK_FILE)
    for name in (LOCK_FILE, "latest.h5"):
        for call in (lambda p: Store.create(p, overwrite=True), lambda p: Store.create(p),
                     lambda p: Store.open_copy(path, p)):
            with pytest.raises(InvalidParameterError, match=r"leads to a lock file \(\.kestrava"
                                                            r"\.lock\), which holds the locks"):
                call(tmp_path / name)
    assert (tmp_path / LOCK_FILE).stat().st_size == 0
    assert rows(path) == ["s0", "s1", "s2"]
