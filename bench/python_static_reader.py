"""The Python-level cost of a static reader sweep: 10,000 SingleTimeSeries of
8,760 hourly f64 steps in one on-disk store (one bulk add, deflate 3 with
shuffle), read at every instant of the year with Store.static_read, alone and
with group_values handing each instant's values to numpy. With --engine
BUILD_DIR the engine benchmark of that build sweeps the same file first
(bench_static_reader --sweep), so the wrapper's share of the time per instant
shows beside it.

    PYTHONPATH=... python3 bench/python_static_reader.py --engine build/bench
"""
import argparse
import datetime as dt
import pathlib
import subprocess
import tempfile
import time

import numpy as np

from kestrava import OwnerCategory, SingleTimeSeries, Store

SERIES = 10_000
STEPS = 8_760
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
ROUNDS = 2


def year(series):
    # The engine benchmarks' load-like year, distinct per series.
    i = np.arange(STEPS)
    return np.round((100.0 + series * 0.01 + 40.0 * np.sin((i % 24) * 0.2617993877991494))
                    * 100.0) / 100.0


def populate(path, series):
    with Store.create(path) as store:
        store.add_time_series_bulk([
            {"owner_id": s, "owner_type": "PowerLoad", "owner_category": OwnerCategory.Component,
             "time_series": SingleTimeSeries(START, "PT1H", year(s), "max_active_power")}
            for s in range(series)])


def sweep(path, with_values):
    with Store.open(path, read_only=True) as store:
        reader = store.build_static_reader("PT1H")
        stamps = reader.timestamps()
        t0 = time.perf_counter()
        if with_values:
            total = 0.0
            for t in stamps:
                store.static_read(reader, t)
                total += reader.group_values(0)[0]
        else:
            for t in stamps:
                store.static_read(reader, t)
        return (time.perf_counter() - t0) / len(stamps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", help="a build directory holding bench/bench_static_reader")
    parser.add_argument("--series", type=int, default=SERIES)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "store.h5"
        t0 = time.perf_counter()
        populate(path, args.series)
        print(f"{args.series} series of {STEPS} steps written in {time.perf_counter() - t0:.1f} s",
              flush=True)
        engine = None
        if args.engine:
            binary = pathlib.Path(args.engine) / "bench" / "bench_static_reader"
            out = subprocess.run([str(binary), "--sweep", str(path)], check=True,
                                 capture_output=True, text=True).stdout
            print(out.strip(), flush=True)
            engine = float(out.split("static_read ")[1].split(" ")[0]) / 1e6
        alone = min(sweep(path, False) for _ in range(ROUNDS))
        values = min(sweep(path, True) for _ in range(ROUNDS))
        print(f"Python static_read                {alone * 1e6:8.1f} us/instant")
        print(f"Python static_read + group_values {values * 1e6:8.1f} us/instant")
        if engine is not None:
            print(f"wrapper's share: static_read {100 * (alone - engine) / alone:.1f} % "
                  f"({(alone - engine) * 1e6:.1f} us), with group_values "
                  f"{100 * (values - engine) / values:.1f} % ({(values - engine) * 1e6:.1f} us)")


if __name__ == "__main__":
    main()
