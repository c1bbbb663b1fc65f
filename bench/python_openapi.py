"""Time and peak memory of the JSON exchange of association rows: importing a
document of N SingleTimeSeries rows into a store whose array file already
holds their array (as `Store.open_without_catalog` gives it), then exporting
those rows again. The import and the export each run in a child process of
their own, so neither's figures include what another call left in the heap.

Peak memory is the highest resident size during the call (Linux's VmHWM,
reset just before it) less the resident size just before it, and is shown
as a multiple of the document's size. An imported document is a Python str
held before and after the call, so it is not counted; an exported one is
made by the call, so it is.

    python3 bench/python_openapi.py                # 10^4, 10^5 and 10^6 rows
    python3 bench/python_openapi.py --rows 100000  # one size

Measured on the development machine (8 cores shared with other builds), the
module built RelWithDebInfo; peaks as multiples of the document's size:

                   import                 export
    rows        before      after      before      after
    10^4     0.35 s 9.7x  0.26 s 3.4x  0.18 s 10.2x 0.18 s 3.2x
    10^5     5.10 s 9.3x  2.86 s 2.0x  1.47 s  9.2x 1.10 s 2.8x
    10^6   396.62 s 9.2x 29.72 s 1.6x 17.22 s  8.2x 9.75 s 2.7x

Before, the parser's callback form scanned the whole top-level array each
time a row object closed (quadratic in the rows), and both directions held
every row as a JSON object at once. After, the import builds one row at a
time from the parser's events and reads the document where it lies in the
Python str; the export sorts light keys and writes each row straight into
one text reserved ahead. At 10^4 rows the fixed costs of the store dominate
the peaks.
"""
import argparse
import datetime as dt
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from kestrava import OwnerCategory, SingleTimeSeries, Store
from python_bulk_floor import status_kib

START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)


def reset_peak():
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measured(call):
    """call()'s result, its wall time and the growth of the resident size
    it caused at its peak, in bytes."""
    before = status_kib("VmRSS")
    reset_peak()
    t0 = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - t0
    return result, seconds, (status_kib("VmHWM") - before) * 1024


def document(rows, template):
    """A document of `rows` rows: the template row under distinct owners and
    names, all naming the template's array."""
    head, tail = template.split('"name":"load"', 1)
    parts = []
    for i in range(rows):
        parts.append(head.replace('"association_id":1,', f'"association_id":{i + 1},', 1)
                     .replace('"owner_id":1,', f'"owner_id":{i + 1},', 1))
        parts.append(f'"name":"load-{i:07d}"')
        parts.append(tail)
        parts.append(",")
    return "[" + "".join(parts[:-1]) + "]"


def import_child(rows, directory):
    with Store.create(directory / "source.h5") as source:
        source.add_time_series(1, "ThermalStandard", OwnerCategory.Component,
                               SingleTimeSeries(START, "PT1H", np.arange(24.0), "load"))
        template = json.dumps(json.loads(source.export_time_series_associations_openapi())[0],
                              separators=(",", ":"), sort_keys=True)
    text = document(rows, template)
    shutil.copy(directory / "source.h5", directory / "target.h5")
    with Store.open_without_catalog(directory / "target.h5") as store:
        imported, seconds, peak = measured(
            lambda: store.import_time_series_associations_openapi(text))
    assert imported == rows, imported
    print(f"{rows:>9} rows {len(text) / 1e6:8.1f} MB   import {seconds:8.2f} s "
          f"peak {peak / len(text):5.2f}x", end="", flush=True)


def export_child(directory):
    with Store.open(directory / "target.h5", read_only=True) as store:
        text, seconds, peak = measured(lambda: store.export_time_series_associations_openapi())
    print(f"   export {seconds:8.2f} s peak {peak / len(text):5.2f}x", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, action="append")
    parser.add_argument("--child", choices=["import", "export"], help=argparse.SUPPRESS)
    parser.add_argument("--directory", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child == "import":
        import_child(args.rows[0], pathlib.Path(args.directory))
        return
    if args.child == "export":
        export_child(pathlib.Path(args.directory))
        return
    for rows in args.rows or [10_000, 100_000, 1_000_000]:
        with tempfile.TemporaryDirectory() as directory:
            for step in ("import", "export"):
                subprocess.run([sys.executable, __file__, "--child", step, "--rows", str(rows),
                                "--directory", directory], check=True)


if __name__ == "__main__":
    main()
