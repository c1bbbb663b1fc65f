"""How close the readers' sweeps through the Python API come to a plain HDF5
read of the same rows into one numpy array, each side measured in this one
process on the same file, the rounds interleaved (the side that goes first
alternates), medians of the rounds, uncompressed and with deflate 3 +
shuffle:

- static: 10,000 SingleTimeSeries of 8,760 hourly f64 steps in one bulk add,
  one in ten repeating another's array (9,000 distinct arrays in one packed
  dataset, one row per chunk), read at each of the first 3,000 instants with
  Store.static_read, alone and followed by group_values of every group,
  against one hyperslab read per packed dataset and instant into one new
  numpy array per instant (as h5py's dataset[i] hands out; group_values
  hands out a new array too);
- forecast: 1,000 day-ahead Deterministic forecasts (48 hourly steps issued
  every 24 hours, 364 windows) read with Store.forecast_read at every issue
  time, against a plain sweep that reads each forecast's dataset whole once
  (as the reader reads its blocks) into one numpy array and copies window k
  of every forecast into one numpy array at each issue time.

The plain side calls the HDF5 C library through ctypes: the very libhdf5 the
kestrava module has loaded, with the chunk cache the store's files use (as
bench/python_bulk_floor.py does). With --engine BUILD_DIR the engine
benchmark of that build also sweeps the static store (bench_static_reader
--sweep), so the wrapper's share of the time per instant shows beside it.

    PYTHONPATH=... python3 bench/python_static_reader.py [--rounds 5] [--engine build/bench]
"""
import argparse
import datetime as dt
import gc
import os
import pathlib
import statistics
import subprocess
import tempfile
import time

import numpy as np

import kestrava
from kestrava import Deterministic, OwnerCategory, SingleTimeSeries, Store

from python_bulk_floor import H5, loaded_hdf5

SERIES = 10_000
FORECASTS = 1_000
STEPS = 8_760
INSTANTS = 3_000
HORIZON = 48
WINDOWS = 364
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def year(series):
    # The engine benchmarks' load-like year, distinct per series.
    i = np.arange(STEPS)
    return np.round((100.0 + series * 0.01 + 40.0 * np.sin((i % 24) * 0.2617993877991494))
                    * 100.0) / 100.0


def populate(path, series, compression):
    arrays = {}
    items = []
    for s in range(series):
        source = s - 5 if s % 10 == 9 else s
        if source not in arrays:
            arrays[source] = year(source)
        items.append({"owner_id": s, "owner_type": "PowerLoad",
                      "owner_category": OwnerCategory.Component,
                      "time_series": SingleTimeSeries(START, "PT1H", arrays[source],
                                                      "max_active_power")})
    with Store.create(path, compression=compression) as store:
        store.add_time_series_bulk(items)


def populate_forecasts(path, forecasts, compression):
    steps = np.arange(HORIZON)[:, None]
    windows = np.arange(WINDOWS)[None, :]
    items = []
    for f in range(forecasts):
        source = year(f)
        data = source[(24 * windows + steps) % STEPS] + 0.5 * steps
        items.append({"owner_id": f, "owner_type": "PowerLoad",
                      "owner_category": OwnerCategory.Component,
                      "time_series": Deterministic(START, "PT1H", "PT48H", "PT24H", WINDOWS,
                                                   np.ascontiguousarray(data), "load_forecast")})
    with Store.create(path, compression=compression) as store:
        store.add_time_series_bulk(items)


# ------------------------------------------------------------- the sides

def names(h5, f, prefix):
    return [n for n in h5.names(f, "/time_series/single")
            if n.startswith(prefix) and not n.endswith("_h")]


def plain_static(h5, path, instants):
    """One hyperslab read per packed dataset and instant, into one array."""
    lib = h5.lib
    f = h5.open(path)
    opened = []
    total = 0
    for name in names(h5, f, "sts_"):
        ds = h5.check(lib.H5Dopen2(f, f"/time_series/single/{name}".encode(), 0), "open")
        space = lib.H5Dget_space(ds)
        d = h5.dims(0, 0)
        h5.check(lib.H5Sget_simple_extent_dims(space, d, None), "extent")
        memory = lib.H5Screate_simple(2, h5.dims(1, d[1]), None)
        opened.append((ds, space, memory, d[1], total))
        total += d[1]
    select, read, f64 = lib.H5Sselect_hyperslab, lib.H5Dread, h5.f64
    checksum = 0.0
    t0 = time.perf_counter()
    for i in range(instants):
        row = np.empty(total)
        address = row.ctypes.data
        for ds, space, memory, columns, at in opened:
            select(space, 0, h5.dims(i, 0), None, h5.dims(1, columns), None)
            h5.check(read(ds, f64, memory, space, 0, address + 8 * at), "read row")
        checksum += row[0]
    seconds = (time.perf_counter() - t0) / instants
    for ds, space, memory, _, _ in opened:
        lib.H5Sclose(memory)
        lib.H5Sclose(space)
        lib.H5Dclose(ds)
    lib.H5Fclose(f)
    return seconds, checksum


def kestrava_static(path, instants, with_values):
    with Store.open(path, read_only=True) as store:
        reader = store.build_static_reader("PT1H")
        stamps = reader.timestamps()[:instants]
        groups = range(len(reader.groups()))
        checksum = 0.0
        t0 = time.perf_counter()
        if with_values:
            for t in stamps:
                store.static_read(reader, t)
                for g in groups:
                    values = reader.group_values(g)
                checksum += values[0]
        else:
            for t in stamps:
                store.static_read(reader, t)
        return (time.perf_counter() - t0) / len(stamps), checksum


def plain_forecast(h5, path):
    """Each forecast's dataset read whole when first needed, into one array
    of every forecast; window k of all copied into one array per issue."""
    lib = h5.lib
    f = h5.open(path)
    opened = [h5.check(lib.H5Dopen2(f, f"/time_series/single/{n}".encode(), 0), "open")
              for n in names(h5, f, "arr_")]
    whole = np.empty((len(opened), HORIZON, WINDOWS))
    windows = np.empty((len(opened), HORIZON))
    loaded = [False] * len(opened)
    checksum = 0.0
    t0 = time.perf_counter()
    for k in range(WINDOWS):
        for d, ds in enumerate(opened):
            if not loaded[d]:
                h5.check(lib.H5Dread(ds, h5.f64, 0, 0, 0, whole[d].ctypes.data), "read")
                loaded[d] = True
        np.copyto(windows, whole[:, :, k])
        checksum += windows[0, 0]
    seconds = (time.perf_counter() - t0) / WINDOWS
    for ds in opened:
        lib.H5Dclose(ds)
    lib.H5Fclose(f)
    return seconds, checksum


def kestrava_forecast(path):
    with Store.open(path, read_only=True) as store:
        reader = store.build_forecast_reader("Deterministic", "PT1H")
        stamps = reader.timestamps()
        t0 = time.perf_counter()
        for t in stamps:
            store.forecast_read(reader, t)
        seconds = (time.perf_counter() - t0) / len(stamps)
        return seconds, float(reader.entry_values(0)[0])


def interleaved(rounds, sides):
    """Medians (seconds) of `rounds` rounds of the named sides, their order
    turned each round."""
    times = {name: [] for name, _ in sides}
    for r in range(rounds):
        for name, run in sides if r % 2 == 0 else sides[::-1]:
            gc.collect()
            times[name].append(run()[0])
    return {name: statistics.median(v) for name, v in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--series", type=int, default=SERIES)
    parser.add_argument("--forecasts", type=int, default=FORECASTS)
    parser.add_argument("--instants", type=int, default=INSTANTS)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--engine", help="a build directory holding bench/bench_static_reader")
    args = parser.parse_args()
    h5 = H5()
    print(f"kestrava {kestrava.__version__}, {loaded_hdf5()}; medians of {args.rounds} "
          f"interleaved rounds, time per instant; load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)
    with tempfile.TemporaryDirectory(prefix="kestrava-sweep-") as tmp:
        directory = pathlib.Path(tmp)
        for compression in ("none", "deflate"):
            print(f"{compression}:", flush=True)
            path = directory / f"static-{compression}.h5"
            populate(path, args.series, compression)
            if args.engine:
                binary = pathlib.Path(args.engine) / "bench" / "bench_static_reader"
                out = subprocess.run([str(binary), "--sweep", str(path)], check=True,
                                     capture_output=True, text=True).stdout
                print("  " + out.strip(), flush=True)
            _, plain_sum = plain_static(h5, path, args.instants)
            _, reader_sum = kestrava_static(path, args.instants, True)
            if not np.isclose(plain_sum, reader_sum):
                raise SystemExit(f"static sweeps disagree: {plain_sum} against {reader_sum}")
            m = interleaved(args.rounds, [
                ("plain", lambda: plain_static(h5, path, args.instants)),
                ("read", lambda: kestrava_static(path, args.instants, False)),
                ("read+values", lambda: kestrava_static(path, args.instants, True))])
            print(f"  static  plain HDF5 {m['plain'] * 1e6:8.1f} us  static_read "
                  f"{m['read'] * 1e6:8.1f} us (ratio {m['read'] / m['plain']:.2f})  "
                  f"+ group_values {m['read+values'] * 1e6:8.1f} us (ratio "
                  f"{m['read+values'] / m['plain']:.2f})  [goal 1.2]", flush=True)
            for p in directory.glob("static-*"):
                p.unlink()

            if args.forecasts:
                path = directory / f"forecast-{compression}.h5"
                populate_forecasts(path, args.forecasts, compression)
                _, plain_sum = plain_forecast(h5, path)
                _, reader_sum = kestrava_forecast(path)
                if plain_sum == 0 or reader_sum == 0:
                    raise SystemExit("forecast sweeps read nothing")
                m = interleaved(args.rounds, [("plain", lambda: plain_forecast(h5, path)),
                                              ("read", lambda: kestrava_forecast(path))])
                print(f"  forecast plain HDF5 {m['plain'] * 1e6:8.1f} us  forecast_read "
                      f"{m['read'] * 1e6:8.1f} us (ratio {m['read'] / m['plain']:.2f})  "
                      "[goal 1.2]", flush=True)
                for p in directory.glob("forecast-*"):
                    p.unlink()


if __name__ == "__main__":
    main()
