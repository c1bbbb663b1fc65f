"""Stores and small series of every class for the store tests, and the path
to the test hooks module."""
import datetime as dt
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# kestrava_testing, the test hooks module, is built by the test build and
# never installed: it is found in the build tree, or where KESTRAVA_TEST_HOOKS
# points, and reaches the Python processes that the tests start through
# PYTHONPATH.
HOOKS_DIR = os.environ.get("KESTRAVA_TEST_HOOKS") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "test_hooks")
sys.path.insert(0, HOOKS_DIR)
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (HOOKS_DIR, os.environ.get("PYTHONPATH")) if p)

import kestrava  # noqa: E402
from kestrava import (Deterministic, NonSequentialTimeSeries, PersistentTimeSeries, Probabilistic,
                      Scenarios, SingleTimeSeries, Store)

# The file of a folder that holds the locks of its stores across processes:
# the first call on a store there makes it, and no call deletes it.
LOCK_FILE = ".kestrava.lock"


def entries(folder):
    """The entries of `folder` but the lock file of its stores."""
    return [p for p in pathlib.Path(folder).iterdir() if p.name != LOCK_FILE]


UTC = dt.timezone.utc
START = dt.datetime(2024, 1, 1, tzinfo=UTC)
DAY_AHEAD = dict(initial_timestamp=START, resolution="PT1H", horizon="P1D", interval="PT1H", count=3)


def hourly(values, name="load", start=START, **descriptors):
    return SingleTimeSeries(start, "PT1H", np.asarray(values, dtype=float), name, **descriptors)


def stamps(n, start=START):
    return [start + dt.timedelta(minutes=7 * i * i) for i in range(n)]


# One series of each class, told apart by `seed`, with a descriptor or an
# element axis where the class allows one so that the round trip covers them.
SAMPLES = {
    "SingleTimeSeries": lambda seed: hourly(np.arange(48.0) + seed, units="MW",
                                            component_field="max_active_power"),
    "NonSequentialTimeSeries": lambda seed: NonSequentialTimeSeries(
        stamps(5), np.arange(10, dtype=np.int32).reshape(5, 2) + seed, "outages"),
    "PersistentTimeSeries": lambda seed: PersistentTimeSeries(
        [dt.datetime(2024, 1, 1) + dt.timedelta(days=i) for i in range(3)],
        np.array([1.5, 2.5, 3.5]) + seed, "price"),
    "Deterministic": lambda seed: Deterministic(
        **DAY_AHEAD, data=np.arange(72.0).reshape(24, 3) + seed, name="forecast",
        quantity_kind="power"),
    "Probabilistic": lambda seed: Probabilistic(
        **DAY_AHEAD, percentiles=[10.0, 50.0, 90.0],
        data=np.arange(216.0).reshape(3, 24, 3) + seed, name="quantiles"),
    "Scenarios": lambda seed: Scenarios(
        **DAY_AHEAD, data=np.arange(144, dtype=np.float32).reshape(2, 24, 3) + seed,
        name="scenarios"),
}


@pytest.fixture(params=["memory", "disk"])
def store(request, tmp_path):
    """A new writable store, in memory or on disk."""
    if request.param == "memory":
        s = Store.create(in_memory=True)
    else:
        s = Store.create(tmp_path / "store.h5", compression="none")
    yield s
    s.close()


def component():
    return kestrava.OwnerCategory.Component


def in_fork(body, timeout=60):
    """`body()`, which answers bytes, in a fork of this process (which must
    hold no open store and run no other thread: no interpreter to start),
    ended by SIGALRM past `timeout` seconds, so that a call that blocks
    fails its test instead of hanging it. Returns what the body answered
    (nothing where it raised or was ended) and the child's wait status."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        os.close(read_end)
        report = b""
        try:
            signal.alarm(int(timeout))
            report = body()
        finally:
            with os.fdopen(write_end, "wb") as f:
                f.write(report)
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        report = f.read()
    _, status = os.waitpid(pid, 0)
    return report, status


def open_in_child(path, read_only=False, timeout=60):
    """Store.open in a child process: a call that blocks fails the test on
    the timeout instead of hanging it. Returns the child's one line,
    "opened" or the error's class name and message."""
    code = textwrap.dedent(f"""
        import kestrava
        try:
            kestrava.Store.open({str(path)!r}, read_only={read_only}).close()
            print("opened")
        except Exception as e:
            print(type(e).__name__, str(e))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()
