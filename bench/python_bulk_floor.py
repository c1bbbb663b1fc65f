"""How close the bulk paths of the Python API come to the floor a plain HDF5
program sets, each side measured in this one process, the rounds interleaved
(the side that goes first alternates), medians of the rounds:

- one bulk add of every series against a plain HDF5 write of the same
  distinct arrays into one dataset of the packed layout (timestamp-major,
  the same chunk shape and filters, one H5Dwrite), without compression plus
  SHA-256 (hashlib) of the arrays written, and with deflate 3 + shuffle; the
  plain matrices are laid out before the clock starts, so the floor is the
  write of bytes already in the file's layout (the layout's own time, in
  numpy, is printed beside);
- one read_by_ids of every series against a plain read of the store's own
  packed datasets into one contiguous numpy array per series, done two ways
  (each dataset in one H5Dread, then transposed; or in slabs of rows of about
  32 MiB, each transposed into place), the faster of the two being the
  floor; a second figure adds `.data` of every series read, so that the
  kestrava side, too, ends with numpy arrays (each a copy, by design);
- the peak resident memory a bulk add of 2,000 series adds to the process.

The series are year-long hourly f64 (8,760 values, a daily and a yearly
cycle with noise), one in ten repeating the array of another. The plain side
calls the HDF5 C library through ctypes: the very libhdf5 the kestrava
module has loaded, with the chunk cache the store's files use, so neither
side gains from another HDF5 build. Needs numpy and the kestrava module
(bash scripts/install), nothing else; Linux only (/proc/self for memory).

    python3 bench/python_bulk_floor.py [--series 10000] [--rounds 3]
"""
import argparse
import ctypes
import ctypes.util
import datetime as dt
import gc
import hashlib
import os
import pathlib
import statistics
import tempfile
import time

import numpy as np

import kestrava
from kestrava import OwnerCategory, SingleTimeSeries, Store

STEPS = 8_760
START = dt.datetime(2030, 1, 1, tzinfo=dt.timezone.utc)
MEMORY_SERIES = 2_000

# The store's chunk cache and packed chunk target (its file format).
CHUNK_CACHE_SLOTS = 8209
CHUNK_CACHE_BYTES = 64 << 20
CHUNK_CACHE_W0 = 0.75
PACKED_CHUNK_TARGET = 32768
MAX_CHUNK_BYTES = 1 << 20


# ---------------------------------------------------------------- the data

def make_arrays(count, seed=11):
    """`count` caller arrays; every tenth repeats an earlier one's array (the
    same object, as a caller handing one profile to two owners would)."""
    rng = np.random.default_rng(seed)
    t = np.arange(STEPS, dtype=np.float64)
    day = np.sin(2 * np.pi * (t % 24) / 24)
    year = np.cos(2 * np.pi * t / STEPS)
    shape = 1 + 0.3 * day + 0.2 * year
    arrays = []
    for i in range(count):
        if i % 10 == 9:
            arrays.append(arrays[i - 5])
            continue
        scale = 50 + (i % 97)
        arrays.append(scale * (shape + rng.normal(0, 0.05, STEPS)))
    return arrays


def items_of(arrays):
    return [{"owner_id": i, "owner_type": "ThermalStandard",
             "owner_category": OwnerCategory.Component,
             "time_series": SingleTimeSeries(START, "PT1H", a, "max_active_power")}
            for i, a in enumerate(arrays)]


def distinct(arrays):
    seen, out = set(), []
    for a in arrays:
        if id(a) not in seen:
            seen.add(id(a))
            out.append(a)
    return out


# ---------------------------------------------------- plain HDF5 via ctypes

def loaded_hdf5():
    """The libhdf5 that the kestrava module loaded (from /proc/self/maps)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if "libhdf5" in os.path.basename(path) and "_hl" not in path and "cpp" not in path:
                return path
    found = ctypes.util.find_library("hdf5_serial") or ctypes.util.find_library("hdf5")
    if not found:
        raise SystemExit("no libhdf5 found")
    return found


class H5:
    RDONLY, EXCL = 0x0000, 0x0004

    def __init__(self):
        lib = ctypes.CDLL(loaded_hdf5())
        hid, herr, hsize_p = ctypes.c_int64, ctypes.c_int, ctypes.POINTER(ctypes.c_uint64)
        sig = {
            "H5open": (herr, []),
            "H5Fcreate": (hid, [ctypes.c_char_p, ctypes.c_uint, hid, hid]),
            "H5Fopen": (hid, [ctypes.c_char_p, ctypes.c_uint, hid]),
            "H5Fflush": (herr, [hid, ctypes.c_int]),
            "H5Fclose": (herr, [hid]),
            "H5Gopen2": (hid, [hid, ctypes.c_char_p, hid]),
            "H5Gclose": (herr, [hid]),
            "H5Pcreate": (hid, [hid]),
            "H5Pclose": (herr, [hid]),
            "H5Pset_cache": (herr, [hid, ctypes.c_int, ctypes.c_size_t, ctypes.c_size_t,
                                    ctypes.c_double]),
            "H5Pset_chunk": (herr, [hid, ctypes.c_int, hsize_p]),
            "H5Pset_shuffle": (herr, [hid]),
            "H5Pset_deflate": (herr, [hid, ctypes.c_uint]),
            "H5Pset_obj_track_times": (herr, [hid, ctypes.c_bool]),
            "H5Screate_simple": (hid, [ctypes.c_int, hsize_p, hsize_p]),
            "H5Sget_simple_extent_dims": (ctypes.c_int, [hid, hsize_p, hsize_p]),
            "H5Sselect_hyperslab": (herr, [hid, ctypes.c_int, hsize_p, hsize_p, hsize_p,
                                           hsize_p]),
            "H5Sclose": (herr, [hid]),
            "H5Dcreate2": (hid, [hid, ctypes.c_char_p, hid, hid, hid, hid, hid]),
            "H5Dopen2": (hid, [hid, ctypes.c_char_p, hid]),
            "H5Dget_space": (hid, [hid]),
            "H5Dwrite": (herr, [hid, hid, hid, hid, hid, ctypes.c_void_p]),
            "H5Dread": (herr, [hid, hid, hid, hid, hid, ctypes.c_void_p]),
            "H5Dclose": (herr, [hid]),
            "H5Lget_name_by_idx": (ctypes.c_ssize_t, [hid, ctypes.c_char_p, ctypes.c_int,
                                                      ctypes.c_int, ctypes.c_uint64,
                                                      ctypes.c_char_p, ctypes.c_size_t, hid]),
        }
        for name, (res, args) in sig.items():
            f = getattr(lib, name)
            f.restype, f.argtypes = res, args
        self.lib = lib
        self.check(lib.H5open(), "H5open")
        glob = lambda name: hid.in_dll(lib, name).value  # noqa: E731
        self.f64 = glob("H5T_IEEE_F64LE_g")
        self.u8 = glob("H5T_STD_U8LE_g")
        self.dcpl_class = glob("H5P_CLS_DATASET_CREATE_ID_g")
        self.fapl_class = glob("H5P_CLS_FILE_ACCESS_ID_g")

    @staticmethod
    def check(value, what):
        if value < 0:
            raise RuntimeError(f"HDF5: {what} failed")
        return value

    @staticmethod
    def dims(*values):
        return (ctypes.c_uint64 * len(values))(*values)

    def fapl(self):
        lib = self.lib
        fapl = self.check(lib.H5Pcreate(self.fapl_class), "fapl")
        self.check(lib.H5Pset_cache(fapl, 0, CHUNK_CACHE_SLOTS, CHUNK_CACHE_BYTES,
                                    CHUNK_CACHE_W0), "cache")
        return fapl

    def write_matrix(self, path, matrix, deflate):
        """One chunked dataset of `matrix` (steps x columns) in a new file."""
        lib = self.lib
        n, w = matrix.shape
        fapl = self.fapl()
        f = self.check(lib.H5Fcreate(str(path).encode(), self.EXCL, 0, fapl), "create file")
        lib.H5Pclose(fapl)
        space = lib.H5Screate_simple(2, self.dims(n, w), self.dims(n, w))
        dcpl = lib.H5Pcreate(self.dcpl_class)
        self.check(lib.H5Pset_chunk(dcpl, 2, self.dims(chunk_rows(w, 8, n), w)), "chunk")
        if deflate:
            lib.H5Pset_shuffle(dcpl)
            lib.H5Pset_deflate(dcpl, 3)
        lib.H5Pset_obj_track_times(dcpl, False)
        ds = self.check(lib.H5Dcreate2(f, b"m", self.f64, space, 0, dcpl, 0), "create dataset")
        self.check(lib.H5Dwrite(ds, self.f64, 0, 0, 0, matrix.ctypes.data), "write")
        lib.H5Dclose(ds)
        lib.H5Pclose(dcpl)
        lib.H5Sclose(space)
        lib.H5Fflush(f, 0)
        lib.H5Fclose(f)

    def open(self, path):
        fapl = self.fapl()
        f = self.check(self.lib.H5Fopen(str(path).encode(), self.RDONLY, fapl), "open file")
        self.lib.H5Pclose(fapl)
        return f

    def names(self, f, group):
        lib = self.lib
        g = self.check(lib.H5Gopen2(f, group.encode(), 0), "open group")
        out, i = [], 0
        buf = ctypes.create_string_buffer(1024)
        while lib.H5Lget_name_by_idx(g, b".", 0, 0, i, buf, 1024, 0) > 0:
            out.append(buf.value.decode())
            i += 1
        lib.H5Gclose(g)
        return out

    def read(self, f, name, dtype, h5type):
        lib = self.lib
        ds = self.check(lib.H5Dopen2(f, name.encode(), 0), f"open {name}")
        space = lib.H5Dget_space(ds)
        d = self.dims(0, 0)
        self.check(lib.H5Sget_simple_extent_dims(space, d, None), "extent")
        lib.H5Sclose(space)
        out = np.empty((d[0], d[1]), dtype=dtype)
        self.check(lib.H5Dread(ds, h5type, 0, 0, 0, out.ctypes.data), f"read {name}")
        lib.H5Dclose(ds)
        return out

    def read_rows(self, f, name, slab_bytes):
        """The f64 dataset `name` (steps x columns) transposed into a new
        columns x steps array, read about `slab_bytes` of steps at a time."""
        lib = self.lib
        ds = self.check(lib.H5Dopen2(f, name.encode(), 0), f"open {name}")
        space = lib.H5Dget_space(ds)
        d = self.dims(0, 0)
        self.check(lib.H5Sget_simple_extent_dims(space, d, None), "extent")
        n, w = d[0], d[1]
        rows = max(1, slab_bytes // (8 * w))
        out = np.empty((w, n))
        slab = np.empty((rows, w))
        for t0 in range(0, n, rows):
            count = min(rows, n - t0)
            self.check(lib.H5Sselect_hyperslab(space, 0, self.dims(t0, 0), None,
                                               self.dims(count, w), None), "select")
            memory = lib.H5Screate_simple(2, self.dims(count, w), None)
            self.check(lib.H5Dread(ds, self.f64, memory, space, 0, slab.ctypes.data), "read")
            lib.H5Sclose(memory)
            out[:, t0:t0 + count] = slab[:count].T
        lib.H5Sclose(space)
        lib.H5Dclose(ds)
        return out


def chunk_rows(columns, element_bytes, n):
    row = columns * element_bytes
    if row >= PACKED_CHUNK_TARGET:
        return 1
    return min(-(-PACKED_CHUNK_TARGET // row), max(n, 1))


# ------------------------------------------------------------- the sides

def plain_write(h5, path, arrays, deflate):
    """The distinct arrays, timestamp-major, in datasets as wide as the
    store's (a chunk row at most MAX_CHUNK_BYTES); SHA-256 of each array
    written when not compressed. The matrices are laid out before the clock
    starts: the floor is the write of bytes already in the file's layout.
    Answers (seconds of hash and write, of the hash alone, of the layout)."""
    written = distinct(arrays)
    cap = MAX_CHUNK_BYTES // 8
    t0 = time.perf_counter()
    matrices = [transposed(np.array(written[b:b + cap])) for b in range(0, len(written), cap)]
    laid_out = time.perf_counter() - t0
    t0 = time.perf_counter()
    hashed = 0.0
    if not deflate:
        for a in written:
            hashlib.sha256(a).digest()
        hashed = time.perf_counter() - t0
    for k, matrix in enumerate(matrices):
        h5.write_matrix(f"{path}.{k}", matrix, deflate)
    return time.perf_counter() - t0, hashed, laid_out


def kestrava_add(path, items, deflate):
    store = Store.create(path, compression="deflate" if deflate else "none")
    t0 = time.perf_counter()
    ids = store.add_time_series_bulk(items)
    seconds = time.perf_counter() - t0
    store.close()
    return seconds, ids


def column_map(h5, path, ids):
    """Per id, (dataset, column) of its array in the store's file; the store
    itself tells the hashes, the hash rows where they sit."""
    with Store.open(path, read_only=True) as store:
        hashes = {m["id"]: m["data_hash"] for m in store.list_metadata_by_ids(ids)}
    f = h5.open(path)
    where = {}
    group = "/time_series/single"
    datasets = [n for n in h5.names(f, group) if n.startswith("sts_") and not n.endswith("_h")]
    for name in datasets:
        rows = h5.read(f, f"{group}/{name}_h", np.uint8, h5.u8)
        for column, row in enumerate(rows):
            if row[0]:
                where[bytes(row).decode()] = (f"{group}/{name}", column)
    h5.lib.H5Fclose(f)
    return [where[hashes[i]] for i in ids]


def transposed(matrix, rows=256):
    """The matrix transposed into a new C-ordered array, a band of rows at a
    time: numpy's own transposing copy strides through the whole output for
    every row and runs several times slower on a matrix this large."""
    out = np.empty((matrix.shape[1], matrix.shape[0]), dtype=matrix.dtype)
    for t in range(0, matrix.shape[0], rows):
        out[:, t:t + rows] = matrix[t:t + rows].T
    return out


def plain_read(h5, path, places, slabs):
    """Every dataset named in `places` read, then one contiguous array per
    series (a row of the transposed matrix): with `slabs` a band of rows of
    about 32 MiB at a time, else whole in one read."""
    t0 = time.perf_counter()
    f = h5.open(path)
    by_dataset = {}
    for name in dict.fromkeys(p[0] for p in places):
        if slabs:
            by_dataset[name] = h5.read_rows(f, name, 32 << 20)
        else:
            by_dataset[name] = transposed(h5.read(f, name, np.float64, h5.f64))
    out = [by_dataset[name][column] for name, column in places]
    seconds = time.perf_counter() - t0
    h5.lib.H5Fclose(f)
    return seconds, out


def kestrava_read(path, ids, with_data):
    with Store.open(path, read_only=True) as store:
        t0 = time.perf_counter()
        series = store.read_by_ids(ids)
        if with_data:
            arrays = [s.data for s in series]
        seconds = time.perf_counter() - t0
    return seconds, (arrays if with_data else series)


def check_read(name, out, arrays, sample=97):
    """Every `sample`-th series read equals the array it was made from."""
    for i in range(0, len(arrays), sample):
        got = out[i] if name != "read" else out[i].data
        if not np.array_equal(got, arrays[i]):
            raise SystemExit(f"{name}: series {i} reads back different values")


# ------------------------------------------------------------- memory

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def peak_extra_mib(run):
    """The high-water mark of resident memory during `run` above the resident
    size before it (the mark reset through /proc/self/clear_refs)."""
    libc = ctypes.CDLL(None)
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    before = status_kib("VmRSS")
    run()
    return (status_kib("VmHWM") - before) / 1024


def memory(directory, arrays):
    part = arrays[:MEMORY_SERIES]
    items = items_of(part)
    added = sum(a.nbytes for a in distinct(part)) / 2**20
    print(f"\npeak extra resident memory of one bulk add of {len(items)} series "
          f"({added:.1f} MiB of distinct arrays, {sum(a.nbytes for a in part) / 2**20:.1f} MiB "
          "given)")
    for label, make in (
            ("disk, no compression", lambda: Store.create(directory / "mem-raw.h5",
                                                          compression="none")),
            ("disk, deflate 3", lambda: Store.create(directory / "mem-deflate.h5")),
            ("in memory", lambda: Store.create(in_memory=True))):
        store = make()
        extra = peak_extra_mib(lambda: store.add_time_series_bulk(items))
        store.close()
        print(f"  {label:<22} {extra:8.1f} MiB  ({extra / added:.2f}x the distinct bytes)",
              flush=True)


# ------------------------------------------------------------- main

def median(values):
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--series", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-memory", action="store_true")
    args = parser.parse_args()

    h5 = H5()
    arrays = make_arrays(args.series)
    mb = sum(a.nbytes for a in distinct(arrays)) / 1e6
    print(f"kestrava {kestrava.__version__}, {loaded_hdf5()}; {args.series} series of {STEPS} "
          f"f64, {len(distinct(arrays))} distinct ({mb:.0f} MB); load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}", flush=True)

    with tempfile.TemporaryDirectory(prefix="kestrava-floor-") as tmp:
        directory = pathlib.Path(tmp)
        if not args.skip_memory:
            memory(directory, arrays)
        items = items_of(arrays)
        times = {k: [] for k in ("add raw", "plain raw", "sha", "layout raw", "layout deflate", "add deflate", "plain deflate",
                                 "read raw", "read+data raw", "plain read raw",
                                 "read deflate", "read+data deflate", "plain read deflate",
                                 "plain slabs raw", "plain slabs deflate")}
        for r in range(args.rounds):
            kestrava_first = r % 2 == 0
            for deflate, label in ((False, "raw"), (True, "deflate")):
                store_path = directory / f"k-{label}-{r}.h5"
                plain_path = directory / f"p-{label}-{r}.h5"
                steps = [("k", lambda: kestrava_add(store_path, items, deflate)),
                         ("p", lambda: plain_write(h5, plain_path, arrays, deflate))]
                for side, step in steps if kestrava_first else steps[::-1]:
                    gc.collect()
                    if side == "k":
                        seconds, ids = step()
                        times[f"add {label}"].append(seconds)
                    else:
                        seconds, hashed, laid_out = step()
                        times[f"plain {label}"].append(seconds)
                        times[f"layout {label}"].append(laid_out)
                        if not deflate:
                            times["sha"].append(hashed)
                places = column_map(h5, store_path, ids)
                reads = [("read", lambda: kestrava_read(store_path, ids, False)),
                         ("read+data", lambda: kestrava_read(store_path, ids, True)),
                         ("plain read", lambda: plain_read(h5, store_path, places, False)),
                         ("plain slabs", lambda: plain_read(h5, store_path, places, True))]
                for name, step in reads if kestrava_first else reads[::-1]:
                    gc.collect()
                    seconds, out = step()
                    check_read(name, out, arrays)
                    del out
                    times[f"{name} {label}"].append(seconds)
                for p in directory.glob(f"p-{label}-{r}.h5*"):
                    p.unlink()
                for p in directory.glob(f"k-{label}-{r}.h5*"):
                    p.unlink()
            print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:.3f}" for k, v in times.items()),
                  flush=True)

    m = {k: median(v) for k, v in times.items()}
    print(f"\nmedians of {args.rounds} rounds (seconds); load average now "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"  add, no compression   kestrava {m['add raw']:7.3f}  plain write + SHA-256 "
          f"{m['plain raw']:7.3f} (SHA-256 {m['sha']:.3f})  ratio {m['add raw'] / m['plain raw']:.2f}"
          "  [goal 1.3]")
    print(f"  (laying the plain matrices out, untimed above: {m['layout raw']:.3f})")
    print(f"  add, deflate 3        kestrava {m['add deflate']:7.3f}  plain write           "
          f"{m['plain deflate']:7.3f}                   ratio "
          f"{m['add deflate'] / m['plain deflate']:.2f}  [goal 1.1]")
    for label in ("raw", "deflate"):
        plain = min(m[f"plain read {label}"], m[f"plain slabs {label}"])
        print(f"  (plain read, {label}: whole datasets {m[f'plain read {label}']:.3f}, in slabs "
              f"{m[f'plain slabs {label}']:.3f}; the faster is the floor)")
        print(f"  read_by_ids, {label:<8} kestrava {m[f'read {label}']:7.3f}  plain read "
              f"{plain:7.3f}  ratio {m[f'read {label}'] / plain:.2f}  [goal 1.3]; with .data "
              f"{m[f'read+data {label}']:7.3f}  ratio {m[f'read+data {label}'] / plain:.2f}")


if __name__ == "__main__":
    main()
