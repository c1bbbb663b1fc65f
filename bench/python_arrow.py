"""The cost of the pyarrow exchange: SingleTimeSeries.to_arrow and from_arrow
of one year of hourly f64 values (8,760 rows) and of 1,000 such series, beside
pyarrow building the same table straight from numpy arrays (datetime64
timestamps, and int64 counts viewed as timestamps: the floor for to_arrow) and pyarrow handing the same columns back as numpy arrays (the
floor for from_arrow); then Deterministic.to_arrow_windows of a day-ahead
forecast reissued hourly for a year. Each figure is the best of --repeat
rounds.

    PYTHONPATH=build/dev/src/python python3 bench/python_arrow.py
"""
import argparse
import datetime as dt
import time

import numpy as np
import pyarrow as pa

from kestrava import Deterministic, SingleTimeSeries

STEPS = 8_760
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
START_MS = int(START.timestamp() * 1000)
HOUR_MS = 3_600_000


def best(repeat, f):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(what, count, seconds):
    rows = count * STEPS
    print(f"{what:<56} {seconds * 1e3:10.3f} ms {rows / seconds / 1e6:8.1f} M rows/s "
          f"{seconds / count * 1e6:9.1f} us/series", flush=True)


def numpy_table(values, metadata):
    # What pyarrow does on its own with the numpy arrays of the same table.
    stamps = (START_MS + np.arange(STEPS, dtype=np.int64) * HOUR_MS).view("datetime64[ms]")
    return pa.table({"timestamp": pa.array(stamps, type=pa.timestamp("ms", "UTC")),
                     "value": pa.array(values)}, metadata=metadata)


def numpy_view_table(values, metadata):
    # The same with the int64 counts reinterpreted as timestamps, as to_arrow does.
    stamps = START_MS + np.arange(STEPS, dtype=np.int64) * HOUR_MS
    return pa.table({"timestamp": pa.array(stamps).view(pa.timestamp("ms", "UTC")),
                     "value": pa.array(values)}, metadata=metadata)


def numpy_columns(table):
    return (table.column("timestamp").cast(pa.int64()).to_numpy(),
            table.column("value").to_numpy())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    base = np.arange(STEPS, dtype=np.float64)
    many = [SingleTimeSeries(START, "PT1H", base + i, "max_active_power")
            for i in range(args.series)]
    tables = [s.to_arrow() for s in many]
    metadata = {k.decode(): v.decode() for k, v in tables[0].schema.metadata.items()}
    arrays = [s.data for s in many]

    # The round trip is exact before anything is timed.
    assert all(SingleTimeSeries.from_arrow(t) == s for t, s in zip(tables, many))
    assert numpy_table(arrays[0], metadata).equals(tables[0], check_metadata=True)
    assert numpy_view_table(arrays[0], metadata).equals(tables[0], check_metadata=True)

    print(f"pyarrow {pa.__version__}, numpy {np.__version__}; {STEPS} hourly f64 rows per series")
    for count, label in ((1, "1 series"), (args.series, f"{args.series} series")):
        report(f"to_arrow, {label}", count,
               best(args.repeat, lambda: [s.to_arrow() for s in many[:count]]))
        report(f"pyarrow table from numpy datetime64, {label}", count,
               best(args.repeat, lambda: [numpy_table(a, metadata) for a in arrays[:count]]))
        report(f"pyarrow table from numpy int64 view, {label}", count,
               best(args.repeat, lambda: [numpy_view_table(a, metadata) for a in arrays[:count]]))
        report(f"from_arrow, {label}", count,
               best(args.repeat, lambda: [SingleTimeSeries.from_arrow(t) for t in tables[:count]]))
        report(f"pyarrow columns to numpy, {label}", count,
               best(args.repeat, lambda: [numpy_columns(t) for t in tables[:count]]))
    report("timestamps as one Python int per row, 1 series", 1,
           best(args.repeat, lambda: tables[0].column("timestamp").cast(pa.int64())
                .to_numpy().tolist()))

    # A day-ahead forecast reissued hourly for a year: 8,760 windows of 24 rows.
    forecast = Deterministic(START, "PT1H", "P1D", "PT1H", STEPS,
                             np.arange(24.0 * STEPS).reshape(24, STEPS), "day_ahead")
    seconds = best(args.repeat, forecast.to_arrow_windows)
    print(f"{'to_arrow_windows, 8760 windows of 24 rows':<56} {seconds * 1e3:10.3f} ms "
          f"{STEPS * 24 / seconds / 1e6:8.1f} M rows/s {seconds / STEPS * 1e6:9.1f} us/window",
          flush=True)


if __name__ == "__main__":
    main()
