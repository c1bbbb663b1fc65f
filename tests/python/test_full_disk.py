"""A store on a full disk, without root: a child whose files may not grow
past a size (RLIMIT_FSIZE, so writes fail with EFBIG) adds series until a
call fails. The call raises IoError naming the array file and the system's
error; the store still reads what it held; later writes are refused until
the store is opened again; the child exits cleanly; and everything that
returned is there after a reopen."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kestrava import Store

from conftest import component, hourly

CHILD = textwrap.dedent("""
    import json, resource, signal, sys
    import numpy as np
    import datetime as dt
    import kestrava
    from kestrava import OwnerCategory, SingleTimeSeries

    path, how, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    # Past the limit a write fails with EFBIG instead of killing the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    def item(n):
        return {"owner_id": n, "owner_type": "Gen", "owner_category": OwnerCategory.Component,
                "time_series": SingleTimeSeries(start, "PT1H", np.arange(8760.0) + n, f"s{n}")}

    out = {"returned": [], "error": None}
    store = kestrava.Store.open(path)
    first = store.list_metadata()[0]["id"]
    import os
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path) + room, hard))
    n = 1000
    try:
        while n < 3000:
            if how == "single":
                store.add_time_series(**item(n))
                out["returned"].append(n)
                n += 1
            elif how == "bulk":
                store.add_time_series_bulk([item(n + k) for k in range(6)])
                out["returned"] += list(range(n, n + 6))
                n += 6
            elif how == "transaction":
                with store.transaction():
                    for k in range(6):
                        store.add_time_series(**item(n + k))
                out["returned"] += list(range(n, n + 6))
                n += 6
            else:
                store.begin_transaction()
                try:
                    for k in range(6):
                        store.add_time_series(**item(n + k))
                    store.commit_transaction()
                except kestrava.IoError:
                    # The commit failed: the transaction is still open, and
                    # its rollback succeeds.
                    out["in transaction"] = store.in_transaction
                    store.rollback_transaction()
                    out["after rollback"] = store.in_transaction
                    raise
                out["returned"] += list(range(n, n + 6))
                n += 6
    except Exception as e:
        out["error"] = [type(e).__name__, str(e)]
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    # What the store held still reads.
    out["reads"] = float(store.read_by_id(first).data[0])
    # Space is back, but the store must be opened again to write.
    try:
        store.add_time_series(**item(5000))
        out["write after"] = "returned"
    except Exception as e:
        out["write after"] = [type(e).__name__, str(e)]
    store.close()
    print(json.dumps(out))
""")


@pytest.mark.parametrize("how", ["single", "bulk", "transaction", "explicit transaction"])
def test_a_full_disk_fails_the_call_with_ioerror_and_loses_nothing_that_returned(tmp_path, how):
    path = tmp_path / "s.h5"
    with Store.create(path, compression="none") as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(24.0) + 7.0, name="first"))
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), how, str(1_500_000)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    kind, message = result["error"]
    assert kind == "IoError", message
    assert str(path) in message and "File too large" in message, message
    assert result["returned"], "the limit left no room for a single call"
    if how == "explicit transaction":
        assert result["in transaction"] is True
        assert result["after rollback"] is False
    assert result["reads"] == 7.0
    kind, message = result["write after"]
    assert kind == "IoError" and "open it again" in message, message
    with Store.open(path) as s:
        rows = {r["name"]: r["id"] for r in s.list_metadata()}
        assert set(rows) == {"first"} | {f"s{n}" for n in result["returned"]}
        for n in result["returned"]:
            assert np.array_equal(s.read_by_id(rows[f"s{n}"]).data, np.arange(8760.0) + n)
        assert s.verify_integrity() == {"errors": [], "ok": True}
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.h5", "s.h5.sqlite"]


CATALOG_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import kestrava

    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    store = kestrava.Store.open(path)
    store.set_store_attribute("kept", "yes")
    store.begin_transaction()
    for i in range(50):
        store.set_store_attribute(f"k{i}", "v" * 2000)
    wal = path + ".sqlite-wal"
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    # The commit's pages do not fit in the catalog's log.
    resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(wal) + 100, hard))
    out = {}
    try:
        store.commit_transaction()
        out["commit"] = "returned"
    except Exception as e:
        out["commit"] = type(e).__name__
    out["open after commit"] = store.in_transaction
    try:
        store.rollback_transaction()
        out["rollback"] = "returned"
    except Exception as e:
        out["rollback"] = [type(e).__name__, str(e)]
    out["open after rollback"] = store.in_transaction
    out["attributes"] = sorted(store.list_store_attributes())
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    store.set_store_attribute("later", "yes")
    store.close()
    print(json.dumps(out))
""")


def test_a_transaction_whose_commit_met_a_full_disk_rolls_back_and_says_so(tmp_path):
    path = tmp_path / "s.h5"
    Store.create(path).close()
    out = subprocess.run([sys.executable, "-c", CATALOG_CHILD, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    # The catalog's own full disk stays the catalog's error.
    assert result["commit"] == "StorageError"
    assert result["open after commit"] is True
    assert result["rollback"] == "returned"
    assert result["open after rollback"] is False
    assert result["attributes"] == ["kept"]
    with Store.open(path) as s:
        assert sorted(s.list_store_attributes()) == ["kept", "later"]


CLOSE_CHILD = textwrap.dedent("""
    import json, os, resource, signal, sys
    import numpy as np
    import datetime as dt
    import kestrava
    from kestrava import Deterministic, OwnerCategory

    path = sys.argv[1]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    start = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    store = kestrava.Store.open(path)
    store.add_time_series(2, "Gen", OwnerCategory.Component, Deterministic(
        initial_timestamp=start, resolution="PT1H", horizon="P1D", interval="PT1H", count=400,
        data=np.arange(24.0 * 400).reshape(24, 400), name="forecast"))
    # A forecast is a dataset of its own, written at once, beyond the file's
    # end; what names it is written when the file is next flushed, which its
    # close does, and which may no longer write past where the file ended.
    before = os.path.getsize(path)
    store.begin_transaction()
    store.add_time_series(3, "Gen", OwnerCategory.Component, Deterministic(
        initial_timestamp=start, resolution="PT1H", horizon="P1D", interval="PT1H", count=400,
        data=np.arange(24.0 * 400).reshape(24, 400) + 1, name="dropped"))
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (before, hard))
    try:
        store.close()
        print(json.dumps("closed"))
    except Exception as e:
        print(json.dumps([type(e).__name__, str(e)]))
""")


def test_a_close_that_cannot_write_raises_ioerror_and_the_next_open_rolls_back(tmp_path):
    path = tmp_path / "s.h5"
    with Store.create(path, compression="none") as s:
        s.add_time_series(1, "Gen", component(), hourly(np.arange(24.0), name="first"))
    out = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert result != "closed"
    kind, message = result
    assert kind == "IoError" and str(path) in message, message
    with Store.open(path) as s:
        assert sorted(r["name"] for r in s.list_metadata()) == ["first", "forecast"]
        assert s.verify_integrity()["ok"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.h5", "s.h5.sqlite"]
