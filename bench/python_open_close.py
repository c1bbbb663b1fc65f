"""The cost of opening and closing a store of 100 series, each way a caller
opens one: read-only with the catalog attached or in memory, a copy, and
for writing (attached or in memory) with one add before the close; and of
the calls that put a new catalog in the old one's place: persist_catalog
of a catalog held in memory, a create over the store, and persist_to of a
store of one series over another. Each way runs ROUNDS times (200, or
$ROUNDS); the median of five runs is printed, in milliseconds per open and
close, with the fastest and slowest run. The stores lie in the system's
temporary folder ($TMPDIR: on tmpfs, what stays without the disk's syncs).
Run it against two builds to compare them, naming the ways to run (the
start of their names) after the script where only some are wanted:

    PYTHONPATH=build/dev/site python3 bench/python_open_close.py
    PYTHONPATH=build/dev/site python3 bench/python_open_close.py persist create
"""
import datetime as dt
import itertools
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

from kestrava import OwnerCategory, SingleTimeSeries, Store

SERIES = 100
ROUNDS = int(os.environ.get("ROUNDS", 200))
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def series(n):
    return SingleTimeSeries(START, "PT1H", np.arange(24.0) + n, "max_active_power")


def make_store(path):
    with Store.create(path) as s:
        s.add_time_series_bulk([{"owner_id": n, "owner_type": "ThermalStandard",
                                 "owner_category": OwnerCategory.Component,
                                 "time_series": series(n)} for n in range(SERIES)])


def read_only(path, catalog):
    Store.open(path, read_only=True, catalog=catalog).close()


COPIES = itertools.count()


def copy(path):
    dest = path.parent / "copies" / f"{next(COPIES)}.h5"
    Store.open_copy(path, dest).close()


ADDS = itertools.count(SERIES)


def writer(path, catalog):
    with Store.open(path, catalog=catalog) as s:
        n = next(ADDS)
        s.add_time_series(n, "ThermalStandard", OwnerCategory.Component, series(n))


def persist_catalog(path):
    # Nothing added: the store keeps its size from run to run.
    with Store.open(path, catalog="memory") as s:
        s.persist_catalog()


def overwrite(path):
    with Store.create(path, overwrite=True) as s:
        s.add_time_series(0, "ThermalStandard", OwnerCategory.Component, series(0))


def persist_to_over(path, dest):
    with Store.open(path, read_only=True) as s:
        s.persist_to(dest)


def time_per_call(call):
    """The median, fastest and slowest of five runs, in ms per call."""
    runs = []
    for _ in range(5):
        began = time.perf_counter()
        for n in range(ROUNDS):
            call(n)
        runs.append((time.perf_counter() - began) / ROUNDS * 1e3)
    return statistics.median(runs), min(runs), max(runs)


def main():
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "store.h5"
        make_store(path)
        (path.parent / "copies").mkdir()
        over = path.parent / "over.h5"
        make_store(over)
        small = path.parent / "small.h5"
        with Store.create(small) as s:
            s.add_time_series(0, "ThermalStandard", OwnerCategory.Component, series(0))
        dest = path.parent / "dest.h5"
        make_store(dest)
        ways = {
            "read-only, attached": lambda n: read_only(path, "attached"),
            "read-only, in memory": lambda n: read_only(path, "memory"),
            "copy": lambda n: copy(path),
            "writer, attached, add": lambda n: writer(path, "attached"),
            "writer, in memory, add": lambda n: writer(path, "memory"),
            "persist_catalog": lambda n: persist_catalog(path),
            "create, overwrite": lambda n: overwrite(over),
            "persist_to over a store": lambda n: persist_to_over(small, dest),
        }
        wanted = sys.argv[1:]
        for name, call in ways.items():
            if wanted and not any(name.startswith(w) for w in wanted):
                continue
            ms, fastest, slowest = time_per_call(call)
            print(f"{name:<24} {ms:8.3f} ms per open and close "
                  f"(runs {fastest:.3f} to {slowest:.3f})", flush=True)
            shutil.rmtree(path.parent / "copies")
            (path.parent / "copies").mkdir()


if __name__ == "__main__":
    main()
