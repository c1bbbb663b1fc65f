"""A store reached through symbolic links, as modellers point a name at the
current run: compaction and saves onto the store's own path replace the
files the links lead to, and the links stay links to the new files."""
import os

import numpy as np
import pytest

from kestrava import Store

from conftest import LOCK_FILE, component, hourly


def add(s, name, offset):
    s.add_time_series(int(offset) + 1, "Gen", component(), hourly(np.arange(24.0) + offset, name=name))


def state(path):
    """Name -> values of every row of the store at `path`, which verifies clean."""
    with Store.open(path, read_only=True) as s:
        assert s.verify_integrity() == {"errors": [], "ok": True}
        rows = s.list_metadata()
        return {r["name"]: list(t.data) for r, t in zip(rows, s.read_by_ids([r["id"] for r in rows]))}


def both_linked(tmp_path):
    """latest.h5 and latest.h5.sqlite, links to the two files of runs/r1.h5."""
    (tmp_path / "latest.h5").symlink_to("runs/r1.h5")
    (tmp_path / "latest.h5.sqlite").symlink_to("runs/r1.h5.sqlite")
    return {tmp_path / "latest.h5": "runs/r1.h5", tmp_path / "latest.h5.sqlite": "runs/r1.h5.sqlite"}


def array_file_linked(tmp_path):
    """latest.h5, a link to runs/r1.h5, with the catalog moved beside the link
    and linked back from the run's folder."""
    (tmp_path / "runs" / "r1.h5.sqlite").rename(tmp_path / "latest.h5.sqlite")
    (tmp_path / "runs" / "r1.h5.sqlite").symlink_to("../latest.h5.sqlite")
    (tmp_path / "latest.h5").symlink_to("runs/r1.h5")
    return {tmp_path / "latest.h5": "runs/r1.h5",
            tmp_path / "runs" / "r1.h5.sqlite": "../latest.h5.sqlite"}


def folder_linked(tmp_path):
    """current, a link to the run's folder."""
    (tmp_path / "current").symlink_to("runs")
    return {tmp_path / "current": "runs"}


LAYOUTS = {"both files linked": (both_linked, "latest.h5"),
           "the array file linked, the catalog the other way": (array_file_linked, "latest.h5"),
           "the folder linked": (folder_linked, "current/r1.h5")}

CALLS = {
    "compact": lambda s, path: s.compact(),
    "persist_catalog": lambda s, path: s.persist_catalog(),
    "persist_to its own path": lambda s, path: s.persist_to(path),
}


@pytest.mark.parametrize("catalog", ["attached", "memory"])
@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("layout", LAYOUTS)
def test_saves_onto_the_own_path_through_links_keep_the_links(tmp_path, layout, call, catalog):
    make_links, name = LAYOUTS[layout]
    (tmp_path / "runs").mkdir()
    with Store.create(tmp_path / "runs" / "r1.h5", compression="none") as s:
        for i in range(4):
            add(s, f"s{i}", i)
    links = make_links(tmp_path)
    path = tmp_path / name
    with Store.open(path, catalog=catalog) as s:
        add(s, "before", 10)
        s.remove_by_ids([r["id"] for r in s.list_metadata() if r["name"] == "s1"])
        CALLS[call](s, path)
        add(s, "after", 20)
        if catalog == "memory":
            s.persist_catalog()
    for link, target in links.items():
        assert link.is_symlink() and os.readlink(link) == target, link
    # Nothing beside the files but the links and the folders' lock files.
    left = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                  if p.name != LOCK_FILE and not (p.is_symlink() and p in links))
    assert left == sorted(["runs", "runs/r1.h5"] +
                          (["latest.h5.sqlite"] if layout.startswith("the array file")
                           else ["runs/r1.h5.sqlite"]))
    want = {f"s{i}": list(np.arange(24.0) + i) for i in (0, 2, 3)}
    want["before"] = list(np.arange(24.0) + 10)
    want["after"] = list(np.arange(24.0) + 20)
    assert state(tmp_path / "runs" / "r1.h5") == want
    assert state(path) == want
