"""A small on-disk store holding one dataset of each kind the array file
knows (packed columns of two dtypes with their hash rows, a standalone
array, a time axis, a chunked forecast of many windows), and a child
process that runs every read path over a copy of it: open, each read by id,
the read of all ids, the static and forecast readers, verify_integrity and
compact. The child reports each path's outcome as a digest of what it read
or the error it raised, so a damaged copy can be judged against the sound
one: refused (IntegrityError), correct (the sound digests), wrong (another
digest with no error, or another error than IntegrityError) or crashed (a
signal, a MemoryError, an exception that is not the module's own, a
hang)."""
import datetime as dt
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np

UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
WINDOWS = 400


def series_list():
    """(owner id, series) of the store, built the same way every time."""
    from kestrava import Deterministic, NonSequentialTimeSeries, Scenarios, SingleTimeSeries
    out = []
    for i in range(3):
        out.append(SingleTimeSeries(START, "PT1H", np.arange(24.0) * (i + 1) + 0.5, f"f64_{i}"))
    for i in range(2):
        out.append(SingleTimeSeries(START, "PT1H", np.arange(24, dtype=np.float32) - i - 0.25,
                                    f"f32_{i}"))
    out.append(NonSequentialTimeSeries(
        [START + dt.timedelta(minutes=7 * i * i) for i in range(5)],
        np.arange(10, dtype=np.int32).reshape(5, 2) - 3, "irregular"))
    out.append(Deterministic(START, "PT1H", "PT24H", "PT1H", WINDOWS,
                             np.arange(24.0 * WINDOWS).reshape(24, WINDOWS) / 7, "windows"))
    out.append(Scenarios(START, "PT1H", "PT24H", "PT1H", 3,
                         np.arange(144, dtype=np.float32).reshape(2, 24, 3) / 3, "scenarios"))
    return list(enumerate(out, start=1))


def build(path, compression, bulk):
    """The store at `path`, its series added one by one or in one bulk add."""
    import kestrava
    category = kestrava.OwnerCategory.Component
    with kestrava.Store.create(path, compression=compression) as store:
        if bulk:
            store.add_time_series_bulk([
                {"owner_id": owner, "owner_type": "Gen", "owner_category": category,
                 "time_series": series} for owner, series in series_list()])
        else:
            for owner, series in series_list():
                store.add_time_series(owner, "Gen", category, series)


def _digest(*values):
    h = hashlib.sha256()
    for v in values:
        if isinstance(v, np.ndarray):
            h.update(v.dtype.str.encode() + repr(v.shape).encode() + v.tobytes())
        else:
            h.update(repr(v).encode())
    return h.hexdigest()[:16]


def _series_digest(s):
    stamps = s.timestamps if type(s).__name__ == "NonSequentialTimeSeries" else None
    return _digest(type(s).__name__, s.name, s.data, stamps)


def _static(store):
    reader = store.build_static_reader("PT1H")
    values = []
    for hour in range(24):
        store.static_read(reader, START + dt.timedelta(hours=hour))
        values += [reader.group_values(g) for g in range(len(reader.groups()))]
    return _digest(*values)


def _forecast(store, kind):
    reader = store.build_forecast_reader(kind, "PT1H")
    values = []
    for hour in (0, 1, 2, 150, WINDOWS - 1):
        if hour >= len(reader.timestamps()):
            continue
        store.forecast_read(reader, START + dt.timedelta(hours=hour))
        values += [reader.entry_values(e) for e in range(len(reader.entries()))]
    return _digest(*values)


def read_paths(path, ids):
    """Runs every read path over the store at `path` (compacting it last):
    {path name: ["ok", digest of what it read] or ["error", class, message]}.
    Only the module's own errors are caught; anything else ends the run."""
    import kestrava
    out = {}

    def run(name, call):
        try:
            out[name] = ["ok", call()]
        except kestrava.TimeSeriesError as e:
            out[name] = ["error", type(e).__name__, str(e)]

    try:
        store = kestrava.Store.open(path)
    except kestrava.TimeSeriesError as e:
        out["open"] = ["error", type(e).__name__, str(e)]
        return out
    out["open"] = ["ok", ""]
    with store:
        for i in ids:
            run(f"read_by_id {i}", lambda: _series_digest(store.read_by_id(i)))
        run("read_by_ids", lambda: [_series_digest(s) for s in store.read_by_ids(ids)])
        run("static reader", lambda: _static(store))
        run("forecast reader", lambda: _forecast(store, "Deterministic"))
        run("scenarios reader", lambda: _forecast(store, "Scenarios"))
        run("verify_integrity", lambda: store.verify_integrity())
        run("compact", lambda: (store.compact(),
                                [_series_digest(store.read_by_id(i)) for i in ids])[1])
    return out


# Address space of a child: a size read from a damaged file that is trusted
# for an allocation fails fast as a MemoryError instead of taking the
# machine's memory.
CHILD_MEMORY = 3 << 30

CHILD = textwrap.dedent("""
    import json, sys
    import damaged_stores
    print(json.dumps(damaged_stores.read_paths(sys.argv[1], json.loads(sys.argv[2]))))
""")


def _limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))


def run_child(path, ids, timeout=60):
    """read_paths run in a child process, or {"crash": reason} when the
    child did not end normally with its report."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        p for p in (here, os.environ.get("PYTHONPATH")) if p))
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(path), json.dumps(ids)],
                              capture_output=True, text=True, timeout=timeout, env=env,
                              preexec_fn=_limit_memory)
    except subprocess.TimeoutExpired:
        return {"crash": f"no answer within {timeout} s"}
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-1:] or [""]
        return {"crash": f"exit status {done.returncode}: {tail[0]}"}
    return json.loads(done.stdout)


def run_forked(path, ids, timeout=60):
    """run_child in a fork of this process, which must hold no open store
    and run no other thread: no interpreter to start, so a campaign of many
    thousand cases runs in a fraction of the time."""
    from conftest import in_fork

    def body():
        try:
            _limit_memory()
            return json.dumps(read_paths(path, ids)).encode()
        except BaseException as e:  # noqa: BLE001 - a crash of its own kind
            return json.dumps({"crash": f"{type(e).__name__}: {e}"[:300]}).encode()

    report, status = in_fork(body, timeout)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        if sig == signal.SIGALRM:
            return {"crash": f"no answer within {timeout} s"}
        return {"crash": f"signal {signal.Signals(sig).name}"}
    return json.loads(report)


def verdict(sound, damaged):
    """refused, correct, wrong or crashed, and the paths that decide it."""
    if "crash" in damaged:
        return "crashed", [damaged["crash"]]
    wrong, refused, other = [], [], []
    for name, got in damaged.items():
        want = sound.get(name)
        if got == want:
            continue
        if got[0] == "error":
            (refused if got[1] == "IntegrityError" else other).append(f"{name}: {got[1]} {got[2]}")
        elif name == "verify_integrity" and got[1]["errors"]:
            refused.append(f"{name}: {got[1]['errors'][0]}")
        else:
            wrong.append(name)
    if wrong or other:
        return "wrong", wrong + other
    if refused:
        return "refused", refused
    return "correct", []


def copy_with(source, target, patches):
    """Copies the store at `source` (array file and catalog) to `target` and
    writes each (offset, bytes) of `patches` into the copy's array file."""
    shutil.copyfile(source, target)
    shutil.copyfile(f"{source}.sqlite", f"{target}.sqlite")
    with open(target, "r+b") as f:
        for offset, data in patches:
            f.seek(offset)
            f.write(data)


def ids():
    return [owner for owner, _ in series_list()]


def kind_of(path, header):
    """The kind of dataset at `path` inside the array file: packed, hash
    rows, standalone, forecast windows (a chunked standalone array) or time
    axis."""
    from hdf5_headers import LAYOUT
    name = path.rsplit("/", 1)[1]
    if name.startswith("tsv_"):
        return "time axis"
    if name.endswith("_h"):
        return "hash rows"
    if name.startswith("arr_"):
        chunked = header.data[header.message(LAYOUT).offset + 1] == 2
        return "forecast windows" if chunked else "standalone"
    return "packed"


def remove_store(path):
    for p in (path, f"{path}.sqlite"):
        if os.path.exists(p):
            os.unlink(p)


def datasets(path):
    """One dataset of each kind (and of each dtype where a kind has two) of
    the array file at `path`, by label: {label: (path in the file, header)}.
    Labels: packed f64, packed f32, hash rows, standalone i32, standalone f32,
    time axis, forecast windows."""
    import hdf5_headers
    out = {}
    for inner, header in sorted(hdf5_headers.dataset_headers(path).items()):
        kind = kind_of(inner, header)
        name = inner.rsplit("/", 1)[1]
        if kind == "packed":
            label = f"packed {name.split('_')[1]}"
        elif kind == "standalone":
            datatype = header.message(hdf5_headers.DATATYPE).offset
            letter = "f" if header.data[datatype] & 0x0F == 1 else "i"
            size = int.from_bytes(header.data[datatype + 4:datatype + 8], "little")
            label = f"standalone {letter}{8 * size}"
        else:
            label = kind
        out.setdefault(label, (inner, header))
    return out
