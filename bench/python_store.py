"""The Python-level cost of adding and reading 10,000 SingleTimeSeries of
8,760 f64 values (a year of hours each): one bulk add, 10,000 single adds
outside a transaction and inside one, one read_by_ids call and 10,000
read_by_id calls, on disk (deflate 3 with shuffle, the create default) and
in memory. With --engine BUILD_DIR the
engine-level benchmarks bench_store_add and bench_store_read of that build
run first, so the binding's own share shows beside them.

    PYTHONPATH=build/dev/src/python python3 bench/python_store.py --engine build/bench
"""
import argparse
import datetime as dt
import pathlib
import subprocess
import tempfile
import time

import numpy as np

import kestrava
from kestrava import OwnerCategory, SingleTimeSeries, Store

SERIES = 10_000
STEPS = 8_760
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
MB = SERIES * STEPS * 8 / 1e6


def report(target, how, seconds):
    print(f"{target:>6} {how:<24} {seconds:8.3f} s {SERIES / seconds:10.0f} series/s "
          f"{MB / seconds:9.1f} MB/s", flush=True)


def items():
    # Distinct contents, as in the engine benchmarks, so every array is stored.
    base = np.arange(STEPS, dtype=np.float64)
    return [{"owner_id": s, "owner_type": "ThermalStandard",
             "owner_category": OwnerCategory.Component,
             "time_series": SingleTimeSeries(START, "PT1H", base + s * STEPS, "max_active_power")}
            for s in range(SERIES)]


def fresh(target, directory, round_):
    if target == "memory":
        return Store.create(in_memory=True)
    return Store.create(pathlib.Path(directory) / f"store-{round_}.h5")


def run(target, batch, directory):
    with fresh(target, directory, 0) as store:
        t0 = time.perf_counter()
        ids = store.add_time_series_bulk(batch)
        report(target, "one bulk add", time.perf_counter() - t0)

        t0 = time.perf_counter()
        store.read_by_ids(ids)
        report(target, "one read_by_ids call", time.perf_counter() - t0)

        t0 = time.perf_counter()
        for id_ in ids:
            store.read_by_id(id_)
        report(target, "10,000 read_by_id calls", time.perf_counter() - t0)

    with fresh(target, directory, 1) as store:
        category = OwnerCategory.Component
        t0 = time.perf_counter()
        for item in batch:
            store.add_time_series(item["owner_id"], item["owner_type"], category,
                                  item["time_series"])
        report(target, "10,000 single adds", time.perf_counter() - t0)

    with fresh(target, directory, 2) as store:
        category = OwnerCategory.Component
        t0 = time.perf_counter()
        with store.transaction():
            for item in batch:
                store.add_time_series(item["owner_id"], item["owner_type"], category,
                                      item["time_series"])
        report(target, "10,000 in a transaction", time.perf_counter() - t0)


def engine_program(build_dir, name):
    for candidate in (pathlib.Path(build_dir) / "bench" / name, pathlib.Path(build_dir) / name):
        if candidate.exists():
            return candidate
    print(f"engine ({name}): not built in {build_dir}")
    return None


def engine(build_dir, target, directory):
    """The engine's own figures for the same work: bench_store_add on the
    same store kind, and (on disk only, as it measures on-disk stores)
    bench_store_read."""
    runs = [("bench_store_add", [target])]
    if target == "disk":
        runs.append(("bench_store_read", [directory]))
    for name, args in runs:
        program = engine_program(build_dir, name)
        if program is None:
            continue
        print(f"engine ({name} {' '.join(args)}):", flush=True)
        done = subprocess.run([str(program), *args], check=False, capture_output=True, text=True)
        print(done.stdout.rstrip(), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("targets", nargs="*", metavar="disk|memory",
                        help="the stores to measure (both when none is named)")
    parser.add_argument("--engine", metavar="BUILD_DIR",
                        help="a build with -DKESTRAVA_BUILD_BENCH=ON to run the engine figures from")
    args = parser.parse_args()
    print(f"kestrava {kestrava.__version__}: {SERIES} SingleTimeSeries of {STEPS} f64 each")
    batch = items()
    with tempfile.TemporaryDirectory() as directory:
        for target in args.targets or ["disk", "memory"]:
            if target not in ("disk", "memory"):
                parser.error(f"unknown store {target!r}; expected disk or memory")
            if args.engine:
                engine(args.engine, target, directory)
            print("python:", flush=True)
            run(target, batch, directory)


if __name__ == "__main__":
    main()
