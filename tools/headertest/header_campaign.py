"""Byte-flip campaign over the object headers of a small store's datasets:
does any single damaged header byte crash the process, exhaust its memory,
hang it, or make a read answer a wrong value?

For each configuration (compression none or deflate, series added one by
one or in one bulk add) a small store is built holding one dataset of each
kind (packed columns of f64 and f32, hash rows, standalone arrays of i32 and
f32, a time axis, a chunked forecast of many windows). Every byte of each
chosen dataset's object header (every chunk of it, the raw data of a
compact dataset excepted: that is array data, which verify_integrity's
hashes cover) is damaged in turn, each way of --mutations, in a copy of the
store; a forked child then runs every read path over the copy (see
tests/python/damaged_stores.py) and the case is judged:

  refused  an IntegrityError (or verify_integrity's report) and nothing worse
  correct  every path read what the sound store reads
  wrong    a path answered another value without an error, or raised an
           error other than IntegrityError
  crashed  a signal, a MemoryError, an exception that is not the module's,
           or no answer within the timeout

    python3 tools/headertest/header_campaign.py --jobs 3
    python3 tools/headertest/header_campaign.py --configs none-single --kinds packed

Run it with the Python that has the kestrava module installed. The figures
go to standard output, one line per configuration and dataset and a total;
every case that is wrong or crashed is listed as it is met.
"""
import argparse
import collections
import multiprocessing
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))

import damaged_stores  # noqa: E402
import hdf5_headers  # noqa: E402

CONFIGS = {f"{c}-{a}": (c, a == "bulk") for c in ("none", "deflate") for a in ("single", "bulk")}
MUTATIONS = {
    "xor01": lambda b: b ^ 0x01,
    "xor10": lambda b: b ^ 0x10,
    "xor80": lambda b: b ^ 0x80,
    "zero": lambda b: 0x00,
    "ff": lambda b: 0xFF,
}
OUTCOMES = ("refused", "correct", "wrong", "crashed")


def header_bytes(header):
    """File offsets of every byte of the header, a compact dataset's raw
    data left out."""
    skip = set()
    layout = header.message(hdf5_headers.LAYOUT)
    data = header.data
    if data[layout.offset + 1] == 0:
        size = int.from_bytes(data[layout.offset + 2:layout.offset + 4], "little")
        skip = set(range(layout.offset + 4, layout.offset + 4 + size))
    return [o for start, length in header.chunks for o in range(start, start + length)
            if o not in skip]


def run_case(job):
    """In a pool worker: one damaged copy, read in a fork of the worker."""
    base, work, sound, offset, value, timeout = job
    target = os.path.join(work, f"case_{os.getpid()}.h5")
    damaged_stores.copy_with(base, target, [(offset, bytes([value]))])
    try:
        return damaged_stores.verdict(
            sound, damaged_stores.run_forked(target, damaged_stores.ids(), timeout))
    finally:
        damaged_stores.remove_store(target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--configs", default=",".join(CONFIGS))
    parser.add_argument("--kinds", default="", help="labels to keep (prefix match), default all")
    parser.add_argument("--mutations", default=",".join(MUTATIONS))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    mutations = [MUTATIONS[m] for m in args.mutations.split(",")]
    kinds = [k for k in args.kinds.split(",") if k]

    figures = {}
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        plans = []
        for config in args.configs.split(","):
            compression, bulk = CONFIGS[config]
            base = os.path.join(work, f"{config}.h5")
            damaged_stores.build(base, compression, bulk)
            sound_copy = os.path.join(work, f"{config}_sound.h5")
            damaged_stores.copy_with(base, sound_copy, [])
            sound = damaged_stores.run_forked(sound_copy, damaged_stores.ids())
            assert all(v[0] == "ok" for v in sound.values()), sound
            plans.append((config, base, sound))
        # The workers are forked now, with no store open and no thread
        # running; each forks again for every case.
        with multiprocessing.get_context("fork").Pool(args.jobs) as pool:
            for config, base, sound in plans:
                data = open(base, "rb").read()
                for label, (path, header) in damaged_stores.datasets(base).items():
                    if kinds and not any(label.startswith(k) for k in kinds):
                        continue
                    cases = [(offset, mutate(data[offset]) & 0xFF)
                             for offset in header_bytes(header) for mutate in mutations]
                    cases = [c for c in dict.fromkeys(cases) if c[1] != data[c[0]]]
                    jobs = [(base, work, sound, o, v, args.timeout) for o, v in cases]
                    counts = collections.Counter()
                    for (offset, value), (outcome, why) in zip(cases, pool.imap(run_case, jobs)):
                        counts[outcome] += 1
                        if outcome in ("wrong", "crashed"):
                            bad += 1
                            print(f"  {config} {label} header byte "
                                  f"{offset - header.chunks[0][0]} {data[offset]:#04x}->"
                                  f"{value:#04x}: {outcome}: {why[:3]}", flush=True)
                    figures[(config, label)] = counts
                    print(f"{config:14} {label:18} cases {sum(counts.values()):5}  " +
                          "  ".join(f"{o} {counts[o]:5}" for o in OUTCOMES), flush=True)
    total = sum(figures.values(), collections.Counter())
    print(f"{'total':33} cases {sum(total.values()):5}  " +
          "  ".join(f"{o} {total[o]:5}" for o in OUTCOMES))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
